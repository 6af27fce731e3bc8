#pragma once
// What the generated entries of vertex and fragment functions use (part of the
// prelude: include "rhi/prelude/prelude.h"); the calling convention is in
// rhi/kernel_abi.h.
//
// Stage records are interpolated member by member: a member whose type is a
// floating-point scalar or vector (float, half and their vectors, aligned or
// packed, and arrays of them) is smooth, every other member (integers, bools,
// records) and every [[flat]] member comes from the triangle's first vertex.
// Smooth members are formed as a + (b - a) w1 + (c - a) w2, so a value equal at
// the three vertices is reproduced exactly.

#include "rhi/kernel_abi.h"
#include "rhi/prelude/fragment.h"

namespace lmk_prelude {

template <class T>
struct stage_smooth_of {
    static constexpr bool value = false;
};
template <>
struct stage_smooth_of<float> {
    static constexpr bool value = true;
};
template <>
struct stage_smooth_of<metal::half> {
    static constexpr bool value = true;
};
template <class T, int N>
struct stage_smooth_of<metal::vec<T, N>> {
    static constexpr bool value = stage_smooth_of<T>::value;
};
template <class T, int N, class A>
struct stage_smooth_of<metal::packed_vec<T, N, A>> {
    static constexpr bool value = stage_smooth_of<T>::value;
};

template <class T>
struct stage_remove_cvref {
    using type = T;
};
template <class T>
struct stage_remove_cvref<const T> {
    using type = T;
};
template <class T>
struct stage_remove_cvref<T&> {
    using type = typename stage_remove_cvref<T>::type;
};

inline float stage_lerp(float a, float b, float c, const float* w) { return a + (b - a) * w[1] + (c - a) * w[2]; }

template <class T>
inline void stage_interpolate(T& o, const T& a, const T& b, const T& c, const float* w) {
    if constexpr (!stage_smooth_of<T>::value) {
        o = a;
    } else if constexpr (__is_same(T, float) || __is_same(T, metal::half)) {
        o = T(stage_lerp(float(a), float(b), float(c), w));
    } else {
        for (int i = 0; i < T::size; ++i) o[i] = decltype(+o[i])(stage_lerp(float(a[i]), float(b[i]), float(c[i]), w));
    }
}
template <class T, unsigned long N>
inline void stage_interpolate(T (&o)[N], const T (&a)[N], const T (&b)[N], const T (&c)[N], const float* w) {
    for (unsigned long i = 0; i < N; ++i) stage_interpolate(o[i], a[i], b[i], c[i], w);
}
template <class T>
inline void stage_flat(T& o, const T& a) {
    o = a;
}
template <class T, unsigned long N>
inline void stage_flat(T (&o)[N], const T (&a)[N]) {
    for (unsigned long i = 0; i < N; ++i) o[i] = a[i];
}
template <class T>
inline void stage_position(T& o, const float* p) {
    o = metal::float4(p[0], p[1], p[2], p[3]);
}

// A fragment function's result as the colour of attachment 0.
inline metal::float4 fragment_color(const metal::float4& c) { return c; }
inline metal::float4 fragment_color(const metal::half4& c) {
    return metal::float4(float(c.x), float(c.y), float(c.z), float(c.w));
}
inline metal::float4 fragment_color(float c) { return metal::float4(c, 0.0f, 0.0f, 1.0f); }

// Derivative calls recorded per pixel of a quad; later calls give 0.
inline constexpr uint32_t QUAD_DERIVATIVE_CAPACITY = 64;

// Shades one quad (see Lmk_Raster_Quad). `interp(in, a, b, c, weights,
// position)` fills a lane's stage record; `shade(in)` runs the fragment
// function and returns its colour.
template <class In, class Interp, class Shade>
inline void run_fragment_quad(Lmk_Raster_Quad* q, Interp interp, Shade shade) {
    const In& a = *static_cast<const In*>(q->vertices[0]);
    const In& b = *static_cast<const In*>(q->vertices[1]);
    const In& c = *static_cast<const In*>(q->vertices[2]);
    In in[4];
    metal::float4 values[4 * QUAD_DERIVATIVE_CAPACITY];
    Quad_Context ctx = {};
    ctx.capacity = QUAD_DERIVATIVE_CAPACITY;
    ctx.values = values;
    ctx.texture_log = q->texture_log;
    Quad_Context* saved = quad_context();
    set_quad_context(&ctx);
    const uint32_t covered = q->covered & 15u;
    uint32_t calls = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) {
        if (!(covered >> lane & 1u)) continue;
        interp(in[lane], a, b, c, q->weights[lane], q->position[lane]);
        ctx.pass = 0;
        ctx.lane = lane;
        ctx.next = 0;
        metal::float4 color = shade(static_cast<const In&>(in[lane]));
        calls |= ctx.next;
        for (int k = 0; k < 4; ++k) q->color[lane][k] = color[k];
    }
    q->replayed = 0;
    if (calls != 0) {
        // Derivatives were asked for: record the helper lanes too, then run
        // the covered lanes again with the quad's differences.
        for (uint32_t lane = 0; lane < 4; ++lane) {
            if (covered >> lane & 1u) continue;
            interp(in[lane], a, b, c, q->weights[lane], q->position[lane]);
            ctx.pass = 0;
            ctx.lane = lane;
            ctx.next = 0;
            (void)shade(static_cast<const In&>(in[lane]));
        }
        for (uint32_t lane = 0; lane < 4; ++lane) ctx.discarded[lane] = false;
        for (uint32_t lane = 0; lane < 4; ++lane) {
            if (!(covered >> lane & 1u)) continue;
            ctx.pass = 1;
            ctx.lane = lane;
            ctx.next = 0;
            metal::float4 color = shade(static_cast<const In&>(in[lane]));
            for (int k = 0; k < 4; ++k) q->color[lane][k] = color[k];
        }
        q->replayed = 1;
    }
    uint32_t discarded = 0;
    for (uint32_t lane = 0; lane < 4; ++lane)
        if (ctx.discarded[lane]) discarded |= 1u << lane;
    q->discarded = discarded & covered;
    set_quad_context(saved);
}

// The stage record of a fragment function without [[stage_in]].
struct stage_none {};

}  // namespace lmk_prelude
