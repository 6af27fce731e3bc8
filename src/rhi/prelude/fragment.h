#pragma once
// Fragment-stage functions of the shading dialect: screen-space derivatives
// (dfdx, dfdy, fwidth) and discard_fragment (part of the prelude: include
// "rhi/prelude/prelude.h").
//
// A CPU rasterizer runs a fragment function once per pixel, so neighbouring
// pixels cannot exchange values while they run. Derivatives are formed by
// replaying a 2 x 2 quad instead: the rasterizer's fragment thunk (compiled
// into the same library) installs a Quad_Context and runs the function for the
// four pixels twice,
//   pass 0 (record): every derivative call stores its argument under its call
//                    ordinal for this pixel and returns 0;
//   pass 1 (final):  the n-th derivative call returns the difference between
//                    the values the quad's pixels recorded for call n
//                    (dfdx: right column minus left column of the pixel's row,
//                    dfdy: bottom row minus top row of its column),
// and keeps the outputs of pass 1. Pixels of a quad that take different paths
// through the shader pair up calls by ordinal, as derivatives in divergent
// control flow are undefined anyway. Without a context (compute kernels, a
// single pixel) derivatives are 0 and discard_fragment only has no effect.
//
//     lmk_prelude::Quad_Context quad = {};
//     quad.capacity = 64;
//     quad.values = storage;  // 4 x capacity float4
//     lmk_prelude::set_quad_context(&quad);
//     for (uint32_t pass = 0; pass < 2; ++pass)
//         for (uint32_t lane = 0; lane < 4; ++lane) {
//             quad.pass = pass;
//             quad.lane = lane;  // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right
//             quad.next = 0;
//             out[lane] = fragment_function(inputs[lane], ...);
//         }
//     lmk_prelude::set_quad_context(nullptr);
//     // quad.discarded[lane]: drop that pixel's output

#include <pthread.h>

#include "rhi/kernel_abi.h"
#include "rhi/prelude/maths.h"

namespace lmk_prelude {

struct Quad_Context {
    uint32_t lane;          // pixel of the quad being run: 0 TL, 1 TR, 2 BL, 3 BR
    uint32_t pass;          // 0 record, 1 final
    uint32_t next;          // ordinal of the next derivative call; reset per run
    uint32_t capacity;      // derivative calls recorded per pixel; later calls give 0
    metal::float4* values;  // 4 x capacity recorded values, lane-major
    bool discarded[4];      // set by discard_fragment for the lane
    Lmk_Texture_Log* texture_log;  // null, or where texture reads are noted
};

// The quad being shaded on this thread, if any, lives in a thread-specific
// slot of the library rather than in a thread_local: a library loaded at run
// time would get its thread_local storage allocated on first use by each
// thread (dynamic TLS), which leak checkers that scan thread storage at exit
// misread. The slot is made when the library is loaded and given back when it
// is unloaded; without one, no thread has a quad. `installed` counts the
// threads that have one, so that compute kernels (whose texture reads ask for
// the quad) skip the slot lookup while no quad is installed anywhere.
namespace detail {
struct Quad_Slot {
    pthread_key_t key = 0;
    bool made = false;
    uint32_t installed = 0;  // atomic
    Quad_Slot() { made = pthread_key_create(&key, nullptr) == 0; }
    ~Quad_Slot() {
        if (made) pthread_key_delete(key);
    }
    Quad_Slot(const Quad_Slot&) = delete;
    Quad_Slot& operator=(const Quad_Slot&) = delete;
};
[[gnu::visibility("hidden")]] inline Quad_Slot quad_slot;
}  // namespace detail

// A thread that installed a quad sees its own count, so a count of 0 means
// this thread has none.
inline Quad_Context* quad_context() {
    if (!detail::quad_slot.made || __atomic_load_n(&detail::quad_slot.installed, __ATOMIC_RELAXED) == 0) return nullptr;
    return static_cast<Quad_Context*>(pthread_getspecific(detail::quad_slot.key));
}
// Returns false when the quad could not be installed (derivatives are then 0).
inline bool set_quad_context(Quad_Context* quad) {
    if (!detail::quad_slot.made) return false;
    const bool had = pthread_getspecific(detail::quad_slot.key) != nullptr;
    if (quad && !had) __atomic_fetch_add(&detail::quad_slot.installed, 1u, __ATOMIC_RELAXED);
    if (pthread_setspecific(detail::quad_slot.key, quad) != 0) {
        if (quad && !had) __atomic_fetch_sub(&detail::quad_slot.installed, 1u, __ATOMIC_RELAXED);
        return false;
    }
    if (!quad && had) __atomic_fetch_sub(&detail::quad_slot.installed, 1u, __ATOMIC_RELAXED);
    return true;
}

// Notes that the fragment being run reads the texture behind `view` (when
// the rasteriser keeps a log of them).
inline void note_texture_read(const void* view) {
    Quad_Context* q = quad_context();
    if (!q || !q->texture_log) return;
    Lmk_Texture_Log* log = q->texture_log;
    for (uint32_t i = 0; i < log->count; ++i)
        if (log->views[i] == view) return;
    if (log->count < LMK_TEXTURE_LOG_CAPACITY) log->views[log->count++] = view;
    else log->overflow = 1;
}

namespace detail {
struct Quad_Derivative {
    metal::float4 dx;
    metal::float4 dy;
};
inline Quad_Derivative quad_derivative(const metal::float4& v) {
    Quad_Derivative d = {metal::float4(0.0f), metal::float4(0.0f)};
    Quad_Context* q = quad_context();
    if (!q || !q->values || q->lane > 3) return d;
    uint32_t n = q->next++;
    if (n >= q->capacity) return d;
    if (q->pass == 0) {
        q->values[q->lane * q->capacity + n] = v;
        return d;
    }
    uint32_t left = q->lane & ~1u, right = q->lane | 1u;
    uint32_t top = q->lane & ~2u, bottom = q->lane | 2u;
    d.dx = q->values[right * q->capacity + n] - q->values[left * q->capacity + n];
    d.dy = q->values[bottom * q->capacity + n] - q->values[top * q->capacity + n];
    return d;
}
}  // namespace detail

}  // namespace lmk_prelude

namespace metal {

inline float dfdx(float v) { return lmk_prelude::detail::quad_derivative(float4(v, 0.0f, 0.0f, 0.0f)).dx.x; }
inline float dfdy(float v) { return lmk_prelude::detail::quad_derivative(float4(v, 0.0f, 0.0f, 0.0f)).dy.x; }
inline float fwidth(float v) {
    lmk_prelude::detail::Quad_Derivative d = lmk_prelude::detail::quad_derivative(float4(v, 0.0f, 0.0f, 0.0f));
    return __builtin_fabsf(d.dx.x) + __builtin_fabsf(d.dy.x);
}
inline float2 dfdx(float2 v) { return lmk_prelude::detail::quad_derivative(float4(v, 0.0f, 0.0f)).dx.xy; }
inline float2 dfdy(float2 v) { return lmk_prelude::detail::quad_derivative(float4(v, 0.0f, 0.0f)).dy.xy; }
inline float2 fwidth(float2 v) {
    lmk_prelude::detail::Quad_Derivative d = lmk_prelude::detail::quad_derivative(float4(v, 0.0f, 0.0f));
    return abs(d.dx.xy) + abs(d.dy.xy);
}
inline float3 dfdx(float3 v) { return lmk_prelude::detail::quad_derivative(float4(v, 0.0f)).dx.xyz; }
inline float3 dfdy(float3 v) { return lmk_prelude::detail::quad_derivative(float4(v, 0.0f)).dy.xyz; }
inline float3 fwidth(float3 v) {
    lmk_prelude::detail::Quad_Derivative d = lmk_prelude::detail::quad_derivative(float4(v, 0.0f));
    return abs(d.dx.xyz) + abs(d.dy.xyz);
}
inline float4 dfdx(float4 v) { return lmk_prelude::detail::quad_derivative(v).dx; }
inline float4 dfdy(float4 v) { return lmk_prelude::detail::quad_derivative(v).dy; }
inline float4 fwidth(float4 v) {
    lmk_prelude::detail::Quad_Derivative d = lmk_prelude::detail::quad_derivative(v);
    return abs(d.dx) + abs(d.dy);
}

// Marks the current pixel's output as dropped. Execution continues (its
// result is ignored), so code after it must not rely on not running.
inline void discard_fragment() {
    lmk_prelude::Quad_Context* q = lmk_prelude::quad_context();
    if (q && q->lane < 4) q->discarded[q->lane] = true;
}

}  // namespace metal
