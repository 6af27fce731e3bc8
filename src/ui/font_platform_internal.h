#pragma once
// What the font code needs from the rasteriser. Sizes are in font pixels
// (points x dpi scale), y up from the baseline.

#include <cstdint>
#include <string_view>

namespace ui {

struct Platform_Font;

struct Platform_Glyph_Metrics {
    float advance = 0;
    // Ink bounds: left, bottom (y up), width, height; w or h 0 for blank glyphs.
    float x = 0, y = 0, w = 0, h = 0;
};

Platform_Font* _font_platform_create(std::string_view family, float pixel_size, const char* font_file);
void _font_platform_destroy(Platform_Font* font);
void _font_platform_metrics(Platform_Font* font, float* ascent, float* descent, float* leading);
// The face that draws `rune` (the main face, or a fallback that has it) and its glyph id.
const void* _font_platform_face_for_rune(Platform_Font* font, uint32_t rune, uint16_t* glyph_id);
bool _font_platform_glyph_metrics(Platform_Font* font, const void* face, uint16_t glyph_id,
                                  Platform_Glyph_Metrics* out);
// Renders the glyph's coverage into a W x H buffer (row 0 at the top) with its
// origin at (pen_x, pen_y) measured from the bitmap's bottom-left corner.
bool _font_platform_rasterize(Platform_Font* font, const void* face, uint16_t glyph_id, int W, int H, int pen_x,
                              int pen_y, uint8_t* coverage);
// Kerning between two glyphs of one face, in font pixels (0 when the face has none).
float _font_platform_kerning(Platform_Font* font, const void* face, uint16_t left, uint16_t right);

}  // namespace ui
