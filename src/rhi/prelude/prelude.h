#pragma once
// The shading-language prelude.
//
// Kernels, the material library, generated material functions and the
// interface raster shaders are written in a dialect of the platform's shading
// language. On the CPU device that text is compiled as C++20 by the host
// compiler with this header force-included; it supplies the dialect's types
// and library:
//   - scalar, vector and matrix types with the platform's sizes and alignments,
//     swizzles, component-wise operators (vector.h, matrix.h, half.h);
//   - the maths library as plain overloads (maths.h), constants, limits and
//     packing functions (constants.h);
//   - 32-bit relaxed atomics (atomic.h);
//   - textures, samplers, visible function tables and the bindless heaps over
//     the device's CPU objects (resources.h, device_views.h);
//   - ray queries through the host services table (raytracing.h,
//     host_services.h);
//   - the helpers entry thunks use to run kernels (dispatch.h);
//   - screen-space derivatives and discard for fragment functions, driven by
//     the rasterizer through a quad context (fragment.h);
//   - the address-space words and entry-point keywords (below).
//
// Keywords:
//   device, constant, thread, threadgroup, ray_data, object_data   empty
//   kernel, vertex, fragment                                        extern "C", exported
//   [[visible]]                                                     extern "C", exported, kept
//   [[buffer(n)]], [[thread_position_in_grid]], [[position]], ...   ignored attributes
// so `kernel void shade(...)` and `[[visible]] void evaluate_material_3(...)`
// are unmangled symbols of the compiled library that dlsym finds by name.
// Entry points and visible functions therefore cannot be overloaded or
// declared inside a namespace.
//
// `visible` is a macro for the attribute form above, so it cannot serve as an
// identifier in dialect source.
//
// A conditional expression mixing a packed and an aligned vector
// (`c ? packed : aligned`) is ambiguous in C++: convert one side explicitly.
//
// Bindless declarations: the prelude defines Bindless, BindlessResource,
// ResourceDescriptorHeap_t and SamplerDescriptorHeap_t (with slot-index
// checks) and LMK_PRELUDE_BINDLESS. Source that brings its own wraps them in
// `#ifndef LMK_PRELUDE_BINDLESS`, or is compiled with LMK_PRELUDE_NO_BINDLESS
// defined; every resource handle is one 8-byte address, so either form works.
//
// Address spaces are erased: functions that differ only in the address space
// of a parameter (`float f(thread uint&)` next to `float f(device uint&)`)
// become one C++ signature twice. Source compiled here keeps one of them (or
// gives the overloads different parameter types).
//
// Host code may include this header too (tests, built-in passes): include every
// standard header first, since the keyword macros (`thread` in particular)
// would break them, and keep std::thread out of such files. Host code that
// only needs the types and functions (and uses names such as `device` or
// std::thread itself) defines LMK_PRELUDE_NO_KEYWORDS before including it: the
// keyword macros are then left out. Behaviour follows the platform's precise
// maths; nothing relies on fast-math, and a fast-math build is refused.
//
// Diagnostics: unknown attributes (the platform's parameter attributes) and
// C-linkage entry points returning vectors are expected in dialect source, so
// their warnings are switched off for the rest of the translation unit.

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "shading code tests for NaN and infinity: compile it without fast-math"
#endif

#pragma clang diagnostic ignored "-Wunknown-attributes"
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"

#include "rhi/prelude/atomic.h"
#include "rhi/prelude/constants.h"
#include "rhi/prelude/dispatch.h"
#include "rhi/prelude/fragment.h"
#include "rhi/prelude/matrix.h"
#include "rhi/prelude/raster.h"
#include "rhi/prelude/raytracing.h"
#include "rhi/prelude/resources.h"

#define LMK_PRELUDE 1

using namespace metal;

#ifndef LMK_PRELUDE_NO_KEYWORDS
#define device
#define constant
#define thread
#define threadgroup
#define ray_data
#define object_data
#define kernel extern "C" [[gnu::visibility("default"), gnu::used]]
#define vertex extern "C" [[gnu::visibility("default"), gnu::used]]
#define fragment extern "C" [[gnu::visibility("default"), gnu::used]]
// `[[visible]] void f(...)` becomes `[[]] extern "C" [[...]] void f(...)`.
#define visible ]] extern "C" [[gnu::visibility("default"), gnu::used
#endif  // LMK_PRELUDE_NO_KEYWORDS
