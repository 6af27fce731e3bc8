#pragma once
// Small helpers shared by the widget files.

#include <cstdio>
#include <cstring>

#include "ui/core.h"

namespace ui::wu {

inline void put(float dst[4], const UI_Color& c) { dst[0] = c.r, dst[1] = c.g, dst[2] = c.b, dst[3] = c.a; }
inline void put(float dst[4], float r, float g, float b, float a) { dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = a; }
inline void put(float dst[4], const float src[4]) { std::memcpy(dst, src, 4 * sizeof(float)); }
inline bool all_zero(const float v[4]) { return !v || (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0); }
inline bool is_unset(const UI_Size& s) { return s == UI_Size{}; }
inline UI_Size fixed(float v, float strictness = 1) { return UI_Size{UI_Size_Kind::Pixels, v, v, v, strictness}; }
inline UI_Size fill(float w = 1) { return UI_Size{UI_Size_Kind::Fill, w, 0, 0, 0}; }
inline UI_Size fit_min(float v) { return UI_Size{UI_Size_Kind::Fit, v, v, 0, 0}; }
inline void radius_all(UI_Box& b, float r) { b.corner_radius[0] = b.corner_radius[1] = b.corner_radius[2] = b.corner_radius[3] = r; }
inline void pad(UI_Box& b, const float p[4]) { std::memcpy(b.padding, p, sizeof b.padding); }
inline void pad(UI_Box& b, float t, float r, float bo, float l) { b.padding[0] = t, b.padding[1] = r, b.padding[2] = bo, b.padding[3] = l; }

// The label of a text shown inside a box opened with the same label at the
// same call site: the display text plus a "###" tag. (Child ids are XORed
// with the parent's, so the same label and site would cancel out and give the
// child the id of the box enclosing its parent.)
inline std::string_view inner_label(char* buf, size_t cap, std::string_view label, const char* tag) {
    const std::string_view shown = label_display_text(label);
    int n = snprintf(buf, cap, "%.*s###%s", (int)shown.size(), shown.data(), tag);
    return std::string_view(buf, n < 0 ? 0 : (size_t)n < cap ? (size_t)n : cap - 1);
}

}  // namespace ui::wu
