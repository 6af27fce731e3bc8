#pragma once
// Records that the frame cycle stores and the primitive emitter fills or
// replays: the 64-byte interface primitive, node-editor wires and per-box draw
// commands. The emitter itself lives with the painter.

#include <cstdint>
#include <string_view>

namespace ui {

enum class UI_Prim_Kind : uint8_t {
    Rect_Box = 0,
    Text_Glyph = 1,
    Drop_Shadow = 2,
    Bezier_Curve = 3,
    Textured = 4,
    Canvas_Grid = 5,
    Diamond_Pin = 6,
    SDF_Glyph = 7,
    Arc_Ring = 8,
    LUT_Curve_1D = 9,
    // Set by the renderer, never emitted: a `Textured` primitive that shows
    // its texture one texel to a pixel; `aux0` holds its position and each
    // pixel reads its own texel (see ui/render.h).
    Image_Texels = 10,
};

// One interface primitive, shared byte for byte with the raster shaders.
struct alignas(16) UI_Prim_GPU {
    float pos[2];
    float size[2];
    float aux0[2];
    float aux1[2];
    float clip_rect[4];  // min x, min y, max x, max y; all zero = unclipped
    uint8_t color0[4];
    uint8_t color1[4];
    uint8_t radii_half[4];
    uint8_t stroke_quarter;
    uint8_t kind;  // UI_Prim_Kind
    uint16_t flags;
};
static_assert(sizeof(UI_Prim_GPU) == 64, "UI_Prim_GPU is 64 bytes");

// One node-editor wire.
struct UI_Link {
    float start[2] = {0, 0};
    float end[2] = {0, 0};
    uint32_t start_box = 0;  // 0 = none; a valid box replaces the point by its centre
    uint32_t end_box = 0;
    uint32_t clip_box = 0;
    float start_color[4] = {0, 0, 0, 0};
    float end_color[4] = {0, 0, 0, 0};
    float thickness = 0;       // not positive: 2.5
    float tangent_length = 0;  // not positive: automatic
    float dash_period = 0;     // 0: solid
    float clip[4] = {0, 0, 0, 0};
    bool front = false;
};

// An extra draw command attached to a box (rectangle 0, line 1, circle 3, text 5).
struct Box_Draw_Cmd {
    uint8_t kind = 0;
    uint8_t mode = 0;  // 0 pixels from the content origin, 1 normalised + pixels
    float norm[4] = {0, 0, 0, 0};
    float pixel[4] = {0, 0, 0, 0};
    uint32_t fill_color = 0;  // RGBA8
    uint32_t border_color = 0;
    float corner_radius = 0;
    float thickness = 0;
    std::string_view text;
};

}  // namespace ui
