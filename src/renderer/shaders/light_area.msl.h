// ============================================================================
// The area a finite light spreads its power over, as the renderer divides by
// it: one definition, compiled into the kernels (which shade lights by it)
// and by the host (which judges lights by what the renderer makes of them).
//
// In: the light's sizes and the lengths of the axes that scale them. The
// floors the renderer keeps: no axis length, radius, side or area below 1e-4,
// no sphere area below 1e-5. A NaN takes the floor.
// ============================================================================

#ifndef LUMAREK_RENDERER_LIGHT_AREA_H
#define LUMAREK_RENDERER_LIGHT_AREA_H

inline float light_area_at_least(float v, float smallest) { return v > smallest ? v : smallest; }

// A rectangle of `width` x `height` along axes of lengths lx and ly.
inline float rect_light_area_of(float width, float height, float lx, float ly) {
    return light_area_at_least(width * height * light_area_at_least(lx, 1e-4f) * light_area_at_least(ly, 1e-4f),
                               1e-4f);
}

// One radius of an ellipse of diameter `size` along an axis of length l; a
// height at 0 or below is the width.
inline float ellipse_light_radius_of(float size, float l) { return light_area_at_least(0.5f * size * l, 1e-4f); }
inline float ellipse_light_height_of(float width, float height) { return height <= 0.0f ? width : height; }
inline float ellipse_light_area_of(float rx, float ry) { return 3.14159265358979323846264338327950288f * rx * ry; }

// A cylinder's radius (scaled by the mean length of the axes across it, ly
// and lz), its length (scaled by lx), and the area of its side.
inline float cylinder_light_radius_of(float radius, float ly, float lz) {
    return light_area_at_least(radius * light_area_at_least(0.5f * (ly + lz), 1e-4f), 1e-4f);
}
inline float cylinder_light_length_of(float length, float lx) {
    return light_area_at_least(length * light_area_at_least(lx, 1e-4f), 1e-4f);
}
inline float cylinder_light_area_of(float r, float length) {
    return light_area_at_least(2.0f * 3.14159265358979323846264338327950288f * r * length, 1e-4f);
}

// A sphere of radius r (one of 1e-4 or less is a point, which has none).
inline float sphere_light_area_of(float r) {
    return light_area_at_least(4.0f * 3.14159265358979323846264338327950288f * r * r, 1e-5f);
}

#endif
