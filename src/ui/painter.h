#pragma once
// The painter and the primitive emitter.
//
// Everything the interface shows is a flat list of 64-byte `UI_Prim_GPU`
// records drawn back to front by one raster pass. The emitter walks the
// laid-out box tree layer by layer (wires first on their two layers) and
// writes straight into a destination array; custom-draw procedures and the
// boxes' draw commands add primitives through a `Painter`. Geometry is in
// points, origin top left, y down; colours are 8-bit RGBA, radii half points,
// thicknesses quarter points (each clamped, then truncated).

#include <cstdint>
#include <string_view>

#include "ui/core.h"
#include "ui/draw_types.h"

namespace ui {

struct Painter {
    UI_Context* ctx = nullptr;
    UI_Box* box = nullptr;
    uint32_t box_index = 0;
    float rect[4] = {0, 0, 0, 0};            // x, y, w, h
    float content_origin[2] = {0, 0};
    float content_size[2] = {0, 0};
    float clip[4] = {0, 0, 0, 0};            // x0, y0, x1, y1; all zero unclipped
    UI_Prim_GPU* prims = nullptr;
    uint32_t* count = nullptr;
    uint32_t capacity = 0;
};

// Quantisation shared by every writer.
uint8_t quantize_unorm8(float c);        // clamp(c x 255, 0, 255)
uint8_t quantize_radius(float r);        // clamp(r x 2 + 0.5, 0, 255)
uint8_t quantize_thickness(float t);     // clamp(t x 4 + 0.5, 0, 255)
uint16_t quantize_sixteenth(float v);    // clamp(v x 16 + 0.5, 0, 65535)
void quantize_color(const float rgba[4], uint8_t out[4]);
void unpack_rgba8(uint32_t rgba, uint8_t out[4]);  // 0xRRGGBBAA
// A `Textured` primitive's texture slot: the low 16 bits in `flags`, bits
// 16-23 in `stroke_quarter` (unused by that kind). Every writer of a texture
// slot goes through these two.
void prim_set_texture_slot(UI_Prim_GPU* prim, uint32_t slot);
uint32_t prim_texture_slot(const UI_Prim_GPU& prim);

// True when a primitive with quad (x, y, w, h) is dropped by `clip`.
bool prim_culled(const float clip[4], float x, float y, float w, float h);

void painter_draw_rect(Painter* p, float x, float y, float w, float h, uint32_t fill, uint32_t border, float radius,
                       float thickness, const float clip[4] = nullptr);
void painter_draw_line(Painter* p, float x0, float y0, float x1, float y1, uint32_t color, float thickness,
                       float dash_period = 0);
void painter_draw_checkerboard_gradient_span(Painter* p, float x, float y, float w, float h, const float a[4],
                                             const float b[4], float radius, const float clip[4] = nullptr);
void painter_draw_lut_curve_1d(Painter* p, float x, float y, float w, float h, float y0, float y1, float m0, float m1,
                               uint32_t stroke, uint32_t fill, float stroke_width);
void painter_draw_text(Painter* p, float x, float y, std::string_view text, uint32_t color,
                       const float clip[4] = nullptr);

// The width a box's text has between its insets, and the text a box shows
// there (fitted when the box has Fit_Text; a text of several lines as it is).
float box_text_room(const UI_Context* ctx, const UI_Box& b);
std::string_view box_shown_text(UI_Context* ctx, const UI_Box& b, std::pmr::memory_resource* allocator);

void box_equip_custom_draw(UI_Context* ctx, uint32_t box, Custom_Draw_Proc proc, void* user_data);
void box_draw_rect_norm(UI_Context* ctx, uint32_t box, const float norm[4], const float pixel[4], uint32_t fill,
                        uint32_t border, float radius, float thickness);
void box_draw_circle_norm(UI_Context* ctx, uint32_t box, const float norm_centre[2], const float pixel_centre[2],
                          float radius, uint32_t fill, uint32_t border, float thickness);
void draw_bezier_link(UI_Context* ctx, const UI_Link& link);

}  // namespace ui
