// ============================================================================
// Colour, blend modes and the node-function library.
//
// The functions that compiled material graphs call for every node that is not
// a closure: colour mixing and adjustment, maths, mapping, ramps, procedural
// noise and waves, curves, bump and normal maps, mesh attributes and image
// textures. Integer arguments carry the option index of the node's enumeration
// (math operation, blend type, ramp interpolation, wave type and profile).
// Colours are linear sRGB with alpha last; angles are radians.
// ============================================================================

// ---------------------------------------------------------------------------
// Bindless access. A descriptor-heap slot is one 8-byte word that converts to
// the texture, acceleration-structure or function-table type the code asks
// for. The CPU prelude brings its own checked form of these declarations.

#ifndef LMK_PRELUDE_BINDLESS
template <typename T>
struct Bindless {
    T resource;
    operator T() const { return resource; }
};

struct BindlessResource {
    uint64_t raw_id;
    template <typename T>
    operator T() const constant {
        return ((constant const Bindless<T>*)this)->resource;
    }
    operator sampler() const constant { return ((constant const Bindless<sampler>*)this)->resource; }
};

typedef constant const BindlessResource* ResourceDescriptorHeap_t;
typedef constant const BindlessResource* SamplerDescriptorHeap_t;
#endif

// ---------------------------------------------------------------------------
// Result records.

struct ColorRampResult {
    float4 color;
    float alpha;
};

struct NoiseTextureResult {
    float factor;
    float4 color;
};

struct WaveTextureResult {
    float4 color;
    float factor;
};

// ---------------------------------------------------------------------------
// Scalar views of colours and vectors.

inline float rgb_to_luminance(float3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }
inline float rgb_to_luminance(float4 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

inline float vector_to_value(float2 v) { return (v.x + v.y) * 0.5f; }
inline float vector_to_value(float3 v) { return (v.x + v.y + v.z) / 3.0f; }
inline float vector_to_value(float4 v) { return (v.x + v.y + v.z) / 3.0f; }

inline float srgb_to_linear(float c) {
    return c <= 0.04045f ? c / 12.92f : pow((c + 0.055f) / 1.055f, 2.4f);
}
inline float3 srgb_to_linear(float3 c) {
    return float3(srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z));
}

// ---------------------------------------------------------------------------
// HSV and HSL (hue, saturation and value or lightness, each in [0, 1]).

inline float3 rgb_to_hsv(float3 c) {
    float cmax = max(c.x, max(c.y, c.z));
    float cmin = min(c.x, min(c.y, c.z));
    float delta = cmax - cmin;
    float h = 0.0f;
    if (delta > 1e-9f) {
        if (cmax == c.x) {
            h = (c.y - c.z) / delta + (c.y < c.z ? 6.0f : 0.0f);
        } else if (cmax == c.y) {
            h = (c.z - c.x) / delta + 2.0f;
        } else {
            h = (c.x - c.y) / delta + 4.0f;
        }
        h /= 6.0f;
    }
    float s = cmax < 1e-9f ? 0.0f : delta / cmax;
    return float3(h, s, cmax);
}

inline float3 hsv_to_rgb(float3 hsv) {
    float v = hsv.z;
    float s = hsv.y;
    if (s < 1e-9f) return float3(v);
    float h = fract(hsv.x) * 6.0f;
    float i = floor(h);
    float f = h - i;
    float p = v * (1.0f - s);
    float q = v * (1.0f - s * f);
    float t = v * (1.0f - s * (1.0f - f));
    // Limited before the conversion: a hue that is not a number (from a
    // texel that is not one) picks a sector instead of an undefined integer.
    int sector = int(clamp(i, 0.0f, 5.0f));
    if (sector == 0) return float3(v, t, p);
    if (sector == 1) return float3(q, v, p);
    if (sector == 2) return float3(p, v, t);
    if (sector == 3) return float3(p, q, v);
    if (sector == 4) return float3(t, p, v);
    return float3(v, p, q);
}

inline float3 rgb_to_hsl(float3 c) {
    float cmax = max(c.x, max(c.y, c.z));
    float cmin = min(c.x, min(c.y, c.z));
    float delta = cmax - cmin;
    float l = (cmax + cmin) * 0.5f;
    if (delta < 1e-6f) return float3(0.0f, 0.0f, l);
    float s = l > 0.5f ? delta / (2.0f - cmax - cmin) : delta / (cmax + cmin);
    float h;
    if (cmax == c.x) {
        h = (c.y - c.z) / delta + (c.y < c.z ? 6.0f : 0.0f);
    } else if (cmax == c.y) {
        h = (c.z - c.x) / delta + 2.0f;
    } else {
        h = (c.x - c.y) / delta + 4.0f;
    }
    return float3(h / 6.0f, s, l);
}

inline float3 hsl_to_rgb(float3 hsl) {
    float h = fract(hsl.x);
    float s = hsl.y;
    float l = hsl.z;
    float chroma = (1.0f - abs(2.0f * l - 1.0f)) * s;
    float hp = h * 6.0f;
    float x = chroma * (1.0f - abs(fmod(hp, 2.0f) - 1.0f));
    float m = l - chroma * 0.5f;
    int sector = int(clamp(hp, 0.0f, 6.0f)) % 6;
    float3 rgb;
    if (sector == 0) rgb = float3(chroma, x, 0.0f);
    else if (sector == 1) rgb = float3(x, chroma, 0.0f);
    else if (sector == 2) rgb = float3(0.0f, chroma, x);
    else if (sector == 3) rgb = float3(0.0f, x, chroma);
    else if (sector == 4) rgb = float3(x, 0.0f, chroma);
    else rgb = float3(chroma, 0.0f, x);
    return rgb + m;
}

// ---------------------------------------------------------------------------
// Blend modes: a is the base colour, b the blend colour, t the factor. The
// first fifteen act on all four channels and return mix(a, r, t); the last four
// work in HSV on the colour channels and return alpha 1.

inline float4 blend_color_mix(float4 a, float4 b, float t) { return mix(a, b, t); }
inline float4 blend_color_darken(float4 a, float4 b, float t) { return mix(a, min(a, b), t); }
inline float4 blend_color_multiply(float4 a, float4 b, float t) { return mix(a, a * b, t); }
inline float4 blend_color_burn(float4 a, float4 b, float t) {
    return mix(a, clamp(1.0f - (1.0f - a) / max(b, float4(1e-6f)), 0.0f, 1.0f), t);
}
inline float4 blend_color_lighten(float4 a, float4 b, float t) { return mix(a, max(a, b), t); }
inline float4 blend_color_screen(float4 a, float4 b, float t) {
    return mix(a, 1.0f - (1.0f - a) * (1.0f - b), t);
}
inline float4 blend_color_dodge(float4 a, float4 b, float t) {
    return mix(a, clamp(a / max(1.0f - b, float4(1e-6f)), 0.0f, 1.0f), t);
}
inline float4 blend_color_add(float4 a, float4 b, float t) { return mix(a, a + b, t); }
inline float4 blend_color_overlay(float4 a, float4 b, float t) {
    float4 r;
    for (int i = 0; i < 4; ++i) {
        r[i] = a[i] < 0.5f ? 2.0f * a[i] * b[i] : 1.0f - 2.0f * (1.0f - a[i]) * (1.0f - b[i]);
    }
    return mix(a, r, t);
}
inline float4 blend_color_soft_light(float4 a, float4 b, float t) {
    float4 r;
    for (int i = 0; i < 4; ++i) {
        float x = a[i], y = b[i];
        r[i] = y < 0.5f ? 2.0f * x * y + x * x * (1.0f - 2.0f * y)
                        : sqrt(x) * (2.0f * y - 1.0f) + 2.0f * x * (1.0f - y);
    }
    return mix(a, r, t);
}
inline float4 blend_color_linear_light(float4 a, float4 b, float t) {
    return mix(a, clamp(a + 2.0f * b - 1.0f, 0.0f, 1.0f), t);
}
inline float4 blend_color_difference(float4 a, float4 b, float t) { return mix(a, abs(a - b), t); }
inline float4 blend_color_exclusion(float4 a, float4 b, float t) { return mix(a, a + b - 2.0f * a * b, t); }
inline float4 blend_color_subtract(float4 a, float4 b, float t) { return mix(a, a - b, t); }
inline float4 blend_color_divide(float4 a, float4 b, float t) {
    // The alpha divisor is at least 1.
    return mix(a, a / max(b, float4(1e-6f, 1e-6f, 1e-6f, 1.0f)), t);
}
inline float4 blend_color_hue(float4 a, float4 b, float t) {
    float3 hsv_b = rgb_to_hsv(b.xyz);
    if (hsv_b.y == 0.0f) return float4(a.xyz, 1.0f);
    float3 hsv_a = rgb_to_hsv(a.xyz);
    float3 rgb = hsv_to_rgb(float3(hsv_b.x, hsv_a.y, hsv_a.z));
    return float4(mix(a.xyz, rgb, t), 1.0f);
}
inline float4 blend_color_saturation(float4 a, float4 b, float t) {
    float3 hsv_a = rgb_to_hsv(a.xyz);
    if (hsv_a.y == 0.0f) return float4(a.xyz, 1.0f);
    float3 hsv_b = rgb_to_hsv(b.xyz);
    return float4(hsv_to_rgb(float3(hsv_a.x, (1.0f - t) * hsv_a.y + t * hsv_b.y, hsv_a.z)), 1.0f);
}
inline float4 blend_color_color(float4 a, float4 b, float t) {
    float3 hsv_b = rgb_to_hsv(b.xyz);
    if (hsv_b.y == 0.0f) return float4(a.xyz, 1.0f);
    float3 hsv_a = rgb_to_hsv(a.xyz);
    float3 rgb = hsv_to_rgb(float3(hsv_b.x, hsv_b.y, hsv_a.z));
    return float4(mix(a.xyz, rgb, t), 1.0f);
}
inline float4 blend_color_value(float4 a, float4 b, float t) {
    float3 hsv_a = rgb_to_hsv(a.xyz);
    float3 hsv_b = rgb_to_hsv(b.xyz);
    return float4(hsv_to_rgb(float3(hsv_a.x, hsv_a.y, (1.0f - t) * hsv_a.z + t * hsv_b.z)), 1.0f);
}

// ---------------------------------------------------------------------------
// Mesh attributes: a per-vertex stream of the hit mesh, interpolated with the
// hit's barycentric weights. A stream is read only with the element size its
// format and stride give; lanes the stream does not have keep the caller's
// default, and anything missing or out of range gives the whole default.

inline float4 mesh_attribute_interpolate(thread const ShadingContext& ctx, uint slot, uint lanes, float4 fallback) {
    if (ctx.mesh_gpu_addr == 0) return fallback;
    device const Mesh_GPU* mesh = (device const Mesh_GPU*)ctx.mesh_gpu_addr;
    if (slot >= mesh->attribute_count || mesh->attribute_streams_addr == 0) return fallback;
    device const Attribute_Stream_GPU* stream =
        ((device const Attribute_Stream_GPU*)mesh->attribute_streams_addr) + slot;
    if (stream->data_addr == 0) return fallback;
    uint format = uint(stream->format);
    if (format > 3u) return fallback;
    uint components = format + 1u;
    uint stride = stream->stride != 0 ? uint(stream->stride) : components * 4u;
    if ((stride & 3u) != 0u || (stream->data_addr & 3u) != 0u) return fallback;
    components = min(components, stride / 4u);
    uint count = min(components, lanes);
    if (count == 0u) return fallback;
    uint3 vi = uint3(ctx.vertex_indices);
    if (vi.x >= mesh->vertex_count || vi.y >= mesh->vertex_count || vi.z >= mesh->vertex_count) return fallback;
    float2 bc = float2(ctx.barycentrics);
    float3 w = float3(1.0f - bc.x - bc.y, bc.x, bc.y);
    device const uchar* data = (device const uchar*)stream->data_addr;
    device const float* v0 = (device const float*)(data + ulong(vi.x) * stride);
    device const float* v1 = (device const float*)(data + ulong(vi.y) * stride);
    device const float* v2 = (device const float*)(data + ulong(vi.z) * stride);
    float4 result = fallback;
    for (uint c = 0; c < count; ++c) {
        result[c] = w.x * v0[c] + w.y * v1[c] + w.z * v2[c];
    }
    return result;
}

inline float sample_mesh_attribute_float(thread const ShadingContext& ctx, uint slot, float fallback = 0.0f) {
    return mesh_attribute_interpolate(ctx, slot, 1u, float4(fallback, 0.0f, 0.0f, 0.0f)).x;
}

inline float2 sample_mesh_attribute_float2(thread const ShadingContext& ctx, uint slot,
                                           float2 fallback = float2(0.0f)) {
    return mesh_attribute_interpolate(ctx, slot, 2u, float4(fallback.x, fallback.y, 0.0f, 0.0f)).xy;
}

inline float3 sample_mesh_attribute_float3(thread const ShadingContext& ctx, uint slot,
                                           float3 fallback = float3(0.0f)) {
    return mesh_attribute_interpolate(ctx, slot, 3u, float4(fallback, 0.0f)).xyz;
}

inline float4 sample_mesh_attribute_float4(thread const ShadingContext& ctx, uint slot,
                                           float4 fallback = float4(0.0f, 0.0f, 0.0f, 1.0f)) {
    return mesh_attribute_interpolate(ctx, slot, 4u, fallback);
}

// ---------------------------------------------------------------------------
// Scene textures: the scene's texture table maps a texture index to a bindless
// slot (0xFFFFFFFF: not loaded). A texture that is not loaded reads as the
// fallback its image node gives (the value its file says stands in).

// Whether an image is bound to a scene texture index. A normal map checks
// first: no fallback colour is a tilt the surface was meant to have.
inline bool scene_texture_bound(uint texture_index, uint64_t textures_buffer_addr) {
    return textures_buffer_addr != 0 && ((device const uint*)textures_buffer_addr)[texture_index] != 0xFFFFFFFFu;
}

inline float4 sample_scene_texture(uint texture_index, float2 uv, uint64_t textures_buffer_addr,
                                   ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                   float4 fallback = float4(1.0f)) {
    if (textures_buffer_addr == 0) return fallback;
    uint slot = ((device const uint*)textures_buffer_addr)[texture_index];
    if (slot == 0xFFFFFFFFu) return fallback;
    texture2d<float> tex = ResourceDescriptorHeap[slot];
    constexpr sampler s(coord::normalized, address::repeat, filter::linear);
    return tex.sample(s, uv, level(0.0f));
}

// ---------------------------------------------------------------------------
// Maths node. Operations follow the node's enumeration; unknown ones add.

inline float node_math(float a, float b, int op, bool clamp_result) {
    float r;
    switch (op) {
        case 1: r = a - b; break;
        case 2: r = a * b; break;
        case 3: r = abs(b) > 1e-6f ? a / b : 0.0f; break;
        case 4: {
            if (b != trunc(b)) {
                // Fractional exponents have no real result for negative bases.
                r = a < 0.0f ? 0.0f : pow(max(a, 0.0f), b);
            } else if (a < 0.0f) {
                // Integral exponent: the sign follows the exponent's parity.
                r = pow(-a, b);
                if (fmod(b, 2.0f) != 0.0f) r = -r;
            } else {
                r = pow(a, b);
            }
            break;
        }
        case 5: {
            if (a > 1e-6f && b > 1e-6f && abs(log(b)) > 1e-6f) {
                r = log(a) / log(b);
            } else if (a > 1e-6f) {
                r = log(a);
            } else {
                r = 0.0f;
            }
            break;
        }
        case 6: r = sqrt(max(a, 0.0f)); break;
        case 7: r = 1.0f / sqrt(max(a, 1e-8f)); break;
        case 8: r = abs(a); break;
        case 9: r = exp(a); break;
        case 10: r = min(a, b); break;
        case 11: r = max(a, b); break;
        case 12: r = a < b ? 1.0f : 0.0f; break;
        case 13: r = a > b ? 1.0f : 0.0f; break;
        case 14: r = sign(a); break;
        case 15: r = abs(a - b) <= 1e-5f ? 1.0f : 0.0f; break;
        case 16: {
            float h = clamp(0.5f + 0.5f * (b - a) / 0.1f, 0.0f, 1.0f);
            r = mix(b, a, h) - 0.1f * h * (1.0f - h);
            break;
        }
        case 17: {
            float h = clamp(0.5f - 0.5f * (b - a) / 0.1f, 0.0f, 1.0f);
            r = mix(b, a, h) + 0.1f * h * (1.0f - h);
            break;
        }
        case 18: r = rint(a); break;  // halves to even
        case 19: r = floor(a); break;
        case 20: r = ceil(a); break;
        case 21: r = trunc(a); break;
        case 22: r = a - floor(a); break;
        case 23: r = abs(b) > 1e-6f ? fmod(a, b) : 0.0f; break;
        case 24: r = abs(b) > 1e-6f ? a - b * floor(a / b) : 0.0f; break;
        case 25: r = abs(b) > 1e-6f ? floor(a / b) * b : 0.0f; break;
        case 26: r = abs(b) > 1e-6f ? abs(fract((a - b) / (2.0f * b)) * 2.0f * b - b) : 0.0f; break;
        case 27: r = sin(a); break;
        case 28: r = cos(a); break;
        case 29: r = tan(a); break;
        case 30: r = asin(clamp(a, -1.0f, 1.0f)); break;
        case 31: r = acos(clamp(a, -1.0f, 1.0f)); break;
        case 32: r = atan(a); break;
        case 33: r = atan2(a, b); break;
        case 34: r = sinh(a); break;
        case 35: r = cosh(a); break;
        case 36: r = tanh(a); break;
        case 37: r = a * (M_PI_F / 180.0f); break;
        case 38: r = a * (180.0f / M_PI_F); break;
        default: r = a + b; break;
    }
    return clamp_result ? clamp(r, 0.0f, 1.0f) : r;
}

// ---------------------------------------------------------------------------
// Colour adjustments.

inline float4 node_invert(float4 c, float factor) { return mix(c, 1.0f - c, factor); }

inline float4 node_hue_value(float hue, float saturation, float value, float factor, float4 c) {
    float3 hsv = rgb_to_hsv(c.xyz);
    hsv.x = fract(hsv.x + hue - 0.5f);
    hsv.y = clamp(hsv.y * saturation, 0.0f, 1.0f);
    hsv.z = hsv.z * value;
    return mix(c, float4(hsv_to_rgb(hsv), c.w), factor);
}

inline float4 node_gamma(float4 c, float gamma) {
    return float4(pow(max(c.x, 0.0f), gamma), pow(max(c.y, 0.0f), gamma), pow(max(c.z, 0.0f), gamma), c.w);
}

// ---------------------------------------------------------------------------
// Mapping.

inline float3x3 mapping_rotation_x(float a) {
    float c = cos(a), s = sin(a);
    return float3x3(float3(1.0f, 0.0f, 0.0f), float3(0.0f, c, s), float3(0.0f, -s, c));
}
inline float3x3 mapping_rotation_y(float a) {
    float c = cos(a), s = sin(a);
    return float3x3(float3(c, 0.0f, -s), float3(0.0f, 1.0f, 0.0f), float3(s, 0.0f, c));
}
inline float3x3 mapping_rotation_z(float a) {
    float c = cos(a), s = sin(a);
    return float3x3(float3(c, s, 0.0f), float3(-s, c, 0.0f), float3(0.0f, 0.0f, 1.0f));
}

// Rotation about x first, then y, then z.
inline float3x3 euler_xyz_rotation(float3 r) {
    return mapping_rotation_z(r.z) * mapping_rotation_y(r.y) * mapping_rotation_x(r.x);
}
// Rotation about z first, then y, then x: the inverse order.
inline float3x3 euler_zyx_rotation(float3 r) {
    return mapping_rotation_x(r.x) * mapping_rotation_y(r.y) * mapping_rotation_z(r.z);
}

inline float3 mapping_point(float3 v, float3 location, float3 rotation, float3 scale) {
    return euler_xyz_rotation(rotation) * (v * scale) + location;
}

// The inverse of mapping_point for positive scales; scale components at or
// below 1e-6 divide by 1e-6.
inline float3 mapping_texture(float3 v, float3 location, float3 rotation, float3 scale) {
    return (euler_zyx_rotation(-rotation) * (v - location)) / max(scale, float3(1e-6f));
}

// ---------------------------------------------------------------------------
// Colour ramps: stops as parallel arrays of colours and ascending positions.

// The segment holding the factor and the position inside it; false when the
// factor lies on or beyond an end (the result is then that end's colour).
inline bool color_ramp_segment(float factor, thread const float4* colors, thread const float* positions, uint count,
                               bool strict, thread float4& end_color, thread int& idx, thread float& t) {
    if (count == 0u) {
        end_color = float4(0.0f);
        return false;
    }
    if (count == 1u || factor <= positions[0]) {
        end_color = colors[0];
        return false;
    }
    if (factor >= positions[count - 1u]) {
        end_color = colors[count - 1u];
        return false;
    }
    idx = int(count) - 2;
    for (int i = 0; i + 1 < int(count); ++i) {
        if (strict ? factor < positions[i + 1] : factor <= positions[i + 1]) {
            idx = i;
            break;
        }
    }
    float gap = positions[idx + 1] - positions[idx];
    t = gap <= 1e-6f ? 0.0f : clamp((factor - positions[idx]) / gap, 0.0f, 1.0f);
    return true;
}

inline ColorRampResult color_ramp_result(float4 c) {
    ColorRampResult r;
    r.color = c;
    r.alpha = c.w;
    return r;
}

inline ColorRampResult color_ramp_rgb_linear(float factor, thread const float4* colors, thread const float* positions,
                                             uint count) {
    float4 end;
    int idx = 0;
    float t = 0.0f;
    if (!color_ramp_segment(factor, colors, positions, count, false, end, idx, t)) return color_ramp_result(end);
    return color_ramp_result(mix(colors[idx], colors[idx + 1], t));
}

inline ColorRampResult color_ramp_rgb_constant(float factor, thread const float4* colors,
                                               thread const float* positions, uint count) {
    float4 end;
    int idx = 0;
    float t = 0.0f;
    if (!color_ramp_segment(factor, colors, positions, count, true, end, idx, t)) return color_ramp_result(end);
    return color_ramp_result(colors[idx]);
}

inline ColorRampResult color_ramp_rgb_ease(float factor, thread const float4* colors, thread const float* positions,
                                           uint count) {
    float4 end;
    int idx = 0;
    float t = 0.0f;
    if (!color_ramp_segment(factor, colors, positions, count, false, end, idx, t)) return color_ramp_result(end);
    return color_ramp_result(mix(colors[idx], colors[idx + 1], t * t * (3.0f - 2.0f * t)));
}

// Catmull-Rom through the stops.
inline ColorRampResult color_ramp_rgb_cardinal(float factor, thread const float4* colors,
                                               thread const float* positions, uint count) {
    float4 end;
    int idx = 0;
    float t = 0.0f;
    if (!color_ramp_segment(factor, colors, positions, count, false, end, idx, t)) return color_ramp_result(end);
    float4 c0 = colors[max(idx - 1, 0)];
    float4 c1 = colors[idx];
    float4 c2 = colors[idx + 1];
    float4 c3 = colors[min(idx + 2, int(count) - 1)];
    float t2 = t * t, t3 = t2 * t;
    float4 c = 0.5f * (2.0f * c1 + (c2 - c0) * t + (2.0f * c0 - 5.0f * c1 + 4.0f * c2 - c3) * t2 +
                       (-c0 + 3.0f * c1 - 3.0f * c2 + c3) * t3);
    return color_ramp_result(clamp(c, 0.0f, 1.0f));
}

// Uniform cubic B-spline on the same four stops; it does not pass through them.
inline ColorRampResult color_ramp_rgb_bspline(float factor, thread const float4* colors,
                                              thread const float* positions, uint count) {
    float4 end;
    int idx = 0;
    float t = 0.0f;
    if (!color_ramp_segment(factor, colors, positions, count, false, end, idx, t)) return color_ramp_result(end);
    float4 c0 = colors[max(idx - 1, 0)];
    float4 c1 = colors[idx];
    float4 c2 = colors[idx + 1];
    float4 c3 = colors[min(idx + 2, int(count) - 1)];
    float t2 = t * t, t3 = t2 * t;
    float omt = 1.0f - t;
    float w0 = omt * omt * omt / 6.0f;
    float w1 = (3.0f * t3 - 6.0f * t2 + 4.0f) / 6.0f;
    float w2 = (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) / 6.0f;
    float w3 = t3 / 6.0f;
    return color_ramp_result(clamp(w0 * c0 + w1 * c1 + w2 * c2 + w3 * c3, 0.0f, 1.0f));
}

// ---------------------------------------------------------------------------
// Procedural noise: gradient noise with the gradient set of improved Perlin
// noise over a 32-bit integer hash of the cell, summed in octaves.

inline uint hash3u(uint x, uint y, uint z) {
    x ^= y * 1664525u + 1013904223u;
    x ^= z * 1664525u + 1013904223u;
    x ^= x >> 16u;
    x *= 0x45d9f3bu;
    x ^= x >> 16u;
    return x;
}

inline float noise_grad(uint h, float x, float y, float z) {
    h &= 15u;
    float u = h < 8u ? x : y;
    float v = h < 4u ? y : ((h == 12u || h == 14u) ? x : z);
    return ((h & 1u) != 0u ? -u : u) + ((h & 2u) != 0u ? -v : v);
}

inline float noise_fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Cell coordinates far outside the int range saturate instead of overflowing.
inline int noise_cell(float f) { return int(clamp(f, -2147483520.0f, 2147483520.0f)); }

inline float perlinNoise(float3 p) {
    float3 fl = floor(p);
    uint X = uint(noise_cell(fl.x));
    uint Y = uint(noise_cell(fl.y));
    uint Z = uint(noise_cell(fl.z));
    float3 f = p - fl;
    float u = noise_fade(f.x), v = noise_fade(f.y), w = noise_fade(f.z);
    float n000 = noise_grad(hash3u(X, Y, Z), f.x, f.y, f.z);
    float n100 = noise_grad(hash3u(X + 1u, Y, Z), f.x - 1.0f, f.y, f.z);
    float n010 = noise_grad(hash3u(X, Y + 1u, Z), f.x, f.y - 1.0f, f.z);
    float n110 = noise_grad(hash3u(X + 1u, Y + 1u, Z), f.x - 1.0f, f.y - 1.0f, f.z);
    float n001 = noise_grad(hash3u(X, Y, Z + 1u), f.x, f.y, f.z - 1.0f);
    float n101 = noise_grad(hash3u(X + 1u, Y, Z + 1u), f.x - 1.0f, f.y, f.z - 1.0f);
    float n011 = noise_grad(hash3u(X, Y + 1u, Z + 1u), f.x, f.y - 1.0f, f.z - 1.0f);
    float n111 = noise_grad(hash3u(X + 1u, Y + 1u, Z + 1u), f.x - 1.0f, f.y - 1.0f, f.z - 1.0f);
    float x00 = mix(n000, n100, u);
    float x10 = mix(n010, n110, u);
    float x01 = mix(n001, n101, u);
    float x11 = mix(n011, n111, u);
    return mix(mix(x00, x10, v), mix(x01, x11, v), w);
}

// Octaves of noise; the detail is limited to the node's range of 0 to 15
// octaves, so a huge or non-finite value cannot stall a kernel.
inline float fbm(float3 p, float detail, float roughness, float lacunarity) {
    float d = clamp(detail, 0.0f, 15.0f);
    int octaves = int(d) + 1;
    float amplitude = 1.0f;
    float sum = 0.0f;
    float total = 0.0f;
    for (int i = 0; i < octaves; ++i) {
        sum += perlinNoise(p) * amplitude;
        total += amplitude;
        amplitude *= roughness;
        p *= lacunarity;
    }
    float f = d - floor(d);
    if (f > 0.0f) {
        sum += f * amplitude * perlinNoise(p);
        total += f * amplitude;
    }
    return total > 0.0f ? sum / total : 0.0f;
}

inline NoiseTextureResult noise_texture(bool normalize_result, float3 vector, float scale, float detail,
                                        float roughness, float lacunarity, float distortion) {
    float3 p = vector * scale;
    if (distortion != 0.0f) {
        float3 offset = float3(perlinNoise(p), perlinNoise(p + 13.5f), perlinNoise(p + 27.0f));
        p += distortion * offset;
    }
    float3 c = float3(fbm(p, detail, roughness, lacunarity), fbm(p + 1.0f, detail, roughness, lacunarity),
                      fbm(p + 2.0f, detail, roughness, lacunarity));
    if (normalize_result) c = c * 0.5f + 0.5f;
    c = clamp(c, 0.0f, 1.0f);
    NoiseTextureResult r;
    r.color = float4(c, 1.0f);
    r.factor = c.x;
    return r;
}

// ---------------------------------------------------------------------------
// Waves.

inline float wave_sine(float x) { return 0.5f + 0.5f * sin(x - M_PI_2_F); }

inline float wave_profile_eval(float x, int profile) {
    float n = x / (2.0f * M_PI_F);
    if (profile == 1) return fract(n);                          // saw
    if (profile == 2) return abs(2.0f * (n - floor(n + 0.5f)));  // triangle
    return wave_sine(x);
}

inline WaveTextureResult wave_texture(float3 vector, float scale, float distortion, float detail, float detail_scale,
                                      float detail_roughness, float phase_offset, int wave_type = 0,
                                      int wave_profile = 0) {
    float3 p = vector * scale;
    float x = wave_type == 1 ? 20.0f * length(p) : 10.0f * (p.x + p.y + p.z);
    x += phase_offset;
    if (distortion != 0.0f) {
        float n = noise_texture(true, p, detail_scale, detail, detail_roughness, 2.0f, 0.0f).factor;
        x += distortion * (2.0f * n - 1.0f);
    }
    float f = wave_profile_eval(x, wave_profile);
    WaveTextureResult r;
    r.color = float4(f, f, f, 1.0f);
    r.factor = f;
    return r;
}

// ---------------------------------------------------------------------------
// RGB curves: piecewise cubic Bezier curves through points in ascending x.

inline float bezierEval1D(float p0, float p1, float p2, float p3, float t) {
    float u = 1.0f - t;
    return u * u * u * p0 + 3.0f * u * u * t * p1 + 3.0f * u * t * t * p2 + t * t * t * p3;
}

inline float bezierDerivative1D(float p0, float p1, float p2, float p3, float t) {
    float u = 1.0f - t;
    return 3.0f * u * u * (p1 - p0) + 6.0f * u * t * (p2 - p1) + 3.0f * t * t * (p3 - p2);
}

// The Bezier parameter whose x is the given x: Newton's method from t = x.
inline float solveBezierT(float x, float p0, float p1, float p2, float p3) {
    float t = clamp(x, 0.0f, 1.0f);
    for (int i = 0; i < 5; ++i) {
        float d = bezierDerivative1D(p0, p1, p2, p3, t);
        if (abs(d) < 1e-6f) break;
        t = clamp(t - (bezierEval1D(p0, p1, p2, p3, t) - x) / d, 0.0f, 1.0f);
    }
    return t;
}

// Handles of an inner point: along the direction from the previous to the
// next point, a third of the distance to each neighbour.
inline void computeAutoHandles(float2 prev, float2 point, float2 next, thread float2& handle_in,
                               thread float2& handle_out) {
    float d_prev = length(point - prev);
    float d_next = length(next - point);
    if (d_prev < 1e-5f || d_next < 1e-5f) {
        handle_in = point;
        handle_out = point;
        return;
    }
    float2 d = normalize(next - prev);
    handle_in = point - d * (d_prev / 3.0f);
    handle_out = point + d * (d_next / 3.0f);
}

inline void getHandles(thread const float2* points, uint count, uint i, thread float2& handle_in,
                       thread float2& handle_out) {
    float2 p = points[i];
    if (i == 0u) {
        handle_in = p;
        handle_out = p + (points[1] - p) / 3.0f;
    } else if (i + 1u == count) {
        handle_in = p + (points[i - 1u] - p) / 3.0f;
        handle_out = p;
    } else {
        computeAutoHandles(points[i - 1u], p, points[i + 1u], handle_in, handle_out);
    }
}

inline float eval_curve(float x, thread const float2* points, uint count) {
    if (count == 0u) return x;
    if (count == 1u || x < points[0].x) return points[0].y;
    if (x > points[count - 1u].x) return points[count - 1u].y;
    uint seg = count - 2u;
    for (uint i = 0; i + 1u < count; ++i) {
        if (points[i].x <= x && x <= points[i + 1u].x) {
            seg = i;
            break;
        }
    }
    float2 in0, out0, in1, out1;
    getHandles(points, count, seg, in0, out0);
    getHandles(points, count, seg + 1u, in1, out1);
    float2 p0 = points[seg], p3 = points[seg + 1u];
    float t = solveBezierT(x, p0.x, out0.x, in1.x, p3.x);
    return bezierEval1D(p0.y, out0.y, in1.y, p3.y, t);
}

inline float4 rgb_curve(float4 color, thread const float2* red, thread const float2* green,
                        thread const float2* blue, thread const float2* combined, uint red_count, uint green_count,
                        uint blue_count, uint combined_count, float factor) {
    float r = eval_curve(eval_curve(color.x, combined, combined_count), red, red_count);
    float g = eval_curve(eval_curve(color.y, combined, combined_count), green, green_count);
    float b = eval_curve(eval_curve(color.z, combined, combined_count), blue, blue_count);
    return mix(color, float4(r, g, b, 1.0f), factor);
}

// ---------------------------------------------------------------------------
// Normal perturbation. The tangent frame: the context's tangent made
// orthogonal to the normal (or a frame from a fixed up axis when it has no
// length), the bitangent n x t with the tangent's handedness.

inline void shading_tangent_frame(thread const ShadingContext& ctx, float3 n, thread float3& t, thread float3& b) {
    float3 tangent = ctx.tangent.xyz;
    tangent = tangent - n * dot(n, tangent);
    if (length(tangent) > 1e-4f) {
        t = normalize(tangent);
    } else {
        float3 up = abs(n.z) < 0.999f ? float3(0.0f, 0.0f, 1.0f) : float3(1.0f, 0.0f, 0.0f);
        t = normalize(cross(up, n));
    }
    b = cross(n, t) * (ctx.tangent.w < 0.0f ? -1.0f : 1.0f);
}

// Kept for callers of the old interface; the bump is applied by the two
// functions below.
inline float3 bump_map(float3 n) { return n; }

// Tilts the normal along the diagonal of the tangent frame by the height value
// itself (no derivative is taken).
inline float3 apply_bump_map(thread const ShadingContext& ctx, float strength, float distance, float height,
                             float3 n) {
    float s = clamp(strength, 0.0f, 1.0f);
    if (s <= 1e-5f || abs(distance) <= 1e-6f) return n;
    float3 t, b;
    shading_tangent_frame(ctx, n, t, b);
    float3 perturbed = normalize(n - (height - 0.5f) * distance * s * (t + b));
    if (!(dot(perturbed, float3(ctx.geom_normal)) > 0.0f)) return n;
    return perturbed;
}

// Bump from finite differences of the texture's red channel one texel apart.
inline float3 apply_texture_bump_map(thread const ShadingContext& ctx, uint texture_index, float2 uv, float strength,
                                     float distance, float3 n, uint64_t textures_buffer_addr,
                                     ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    float s = clamp(strength, 0.0f, 1.0f);
    if (s <= 1e-5f || abs(distance) <= 1e-6f || textures_buffer_addr == 0) return n;
    uint slot = ((device const uint*)textures_buffer_addr)[texture_index];
    if (slot == 0xFFFFFFFFu) return n;
    texture2d<float> tex = ResourceDescriptorHeap[slot];
    constexpr sampler smp(coord::normalized, address::repeat, filter::linear);
    float w = float(max(tex.get_width(), 1u));
    float h = float(max(tex.get_height(), 1u));
    float hc = tex.sample(smp, uv, level(0.0f)).x;
    float hu = tex.sample(smp, uv + float2(1.0f / w, 0.0f), level(0.0f)).x;
    float hv = tex.sample(smp, uv + float2(0.0f, 1.0f / h), level(0.0f)).x;
    float dhdu = (hu - hc) * w;
    float dhdv = (hv - hc) * h;
    float3 t, b;
    shading_tangent_frame(ctx, n, t, b);
    float3 perturbed = normalize(n - s * distance * 0.1f * (dhdu * t + dhdv * b));
    if (!(dot(perturbed, float3(ctx.geom_normal)) > 0.0f)) return n;
    return perturbed;
}

// A tangent-space normal map sample in [0, 1], expressed in the frame of the
// shading normal. A result below the geometric surface is pulled back into its
// plane; a degenerate one gives the shading normal.
inline float3 apply_normal_map(thread const ShadingContext& ctx, float3 map_sample, float strength) {
    float3 n = float3(ctx.normal);
    float3 g = float3(ctx.geom_normal);
    float3 tn = 2.0f * map_sample - 1.0f;
    tn.x *= strength;
    tn.y *= strength;
    float3 t, b;
    shading_tangent_frame(ctx, n, t, b);
    float3 m = tn.x * t + tn.y * b + tn.z * n;
    if (!(length(m) > 1e-8f)) return n;
    m = normalize(m);
    float facing = dot(m, g);
    if (facing < 0.0f) {
        float3 projected = m - g * facing;
        if (!(length(projected) >= 1e-4f)) return n;
        m = normalize(projected);
    }
    return m;
}
