#pragma once
// Helpers of widgets that draw through a custom draw procedure: colours
// packed into the painter's 8-bit RGBA words (0xRRGGBBAA), and draw records
// taken from the per-thread temporary arena, which the main loop frees once
// per frame (after the frame's primitives are emitted).

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include "common/memory.h"

#include "ui/painter.h"
#include "ui/theme.h"

namespace ui::wu {

inline constexpr uint32_t pack_rgba8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return (uint32_t)r << 24 | (uint32_t)g << 16 | (uint32_t)b << 8 | a;
}
inline uint32_t rgba8(const float c[4]) {
    uint8_t q[4];
    quantize_color(c, q);
    return pack_rgba8(q[0], q[1], q[2], q[3]);
}
inline uint32_t rgba8(const UI_Color& c) {
    const float v[4] = {c.r, c.g, c.b, c.a};
    return rgba8(v);
}
// The same colour with another alpha byte.
inline constexpr uint32_t with_alpha(uint32_t rgba, uint8_t a) { return (rgba & 0xFFFFFF00u) | a; }

// A value-initialised array of `n` records in the temporary arena; nullptr
// when the arena cannot grow (the caller then draws nothing that frame).
template <class T>
T* frame_new(size_t n = 1) {
    static_assert(std::is_trivially_destructible_v<T>, "frame records are never destroyed");
    if (n == 0) return nullptr;
    try {
        void* p = common::temp_allocator()->allocate(sizeof(T) * n, alignof(T));
        T* t = static_cast<T*>(p);
        for (size_t i = 0; i < n; ++i) ::new (t + i) T();
        return t;
    } catch (...) {
        return nullptr;
    }
}

// A copy of `src` in the temporary arena (empty when empty or out of memory).
template <class T>
std::span<T> frame_copy(std::span<const T> src) {
    T* p = frame_new<T>(src.size());
    if (!p) return {};
    for (size_t i = 0; i < src.size(); ++i) p[i] = src[i];
    return std::span<T>(p, src.size());
}

}  // namespace ui::wu
