#pragma once
// Colour widgets and the colour picker.
//
// Colours are four linear f32 channels edited in place; channels may exceed 1.
// The picker keeps a high-dynamic-range colour as hue, saturation and value
// (0..1) times 2^EV. The palette (10 entries, newest first) and the colour
// clipboard live in the context and are shared by every colour widget.
// Drag and drop carries one colour as "COLOR_RGBA" (16 bytes).
//
// Main thread only.

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/core.h"

namespace ui {

struct HSV {
    float h = 0, s = 0, v = 0;
};
struct RGB {
    float r = 0, g = 0, b = 0;
};
HSV rgb_to_hsv(float r, float g, float b);
RGB hsv_to_rgb(float h, float s, float v);
std::string_view color_to_hex(UI_Context* ctx, bool with_alpha, float r, float g, float b, float a);
// Colour temperature (1000..12000 K) and spectral (380..780 nm) display colours.
RGB kelvin_to_rgb(float kelvin);
RGB wavelength_to_rgb(float nm);
// The colour-matching fit behind `wavelength_to_rgb` (CIE 1931 XYZ of one nm).
struct XYZ {
    float x = 0, y = 0, z = 0;
};
XYZ wavelength_to_xyz(float nm);
float srgb_encode(float x);
float srgb_decode(float x);

extern const float DEFAULT_COLOR_PALETTE[10][4];

bool color_edit4(UI_Context* ctx, std::string_view label, float* color, bool no_alpha = false,
                 common::Src_Loc loc = common::Src_Loc::current());
bool color_edit3(UI_Context* ctx, std::string_view label, float* color,
                 common::Src_Loc loc = common::Src_Loc::current());
bool color_button(UI_Context* ctx, std::string_view label, float* color, bool alpha = true, uint16_t flags = 0,
                  common::Src_Loc loc = common::Src_Loc::current());

enum class Color_Picker_Mode : uint8_t { HSV = 0, RGB = 1, Kelvin = 2, Spectral = 3 };

struct Color_Picker_State {
    float hue = 0, saturation = 0, value = 0;
    float exposure_scale = 0, exposure_ev = 0;
    float last_rgb[3] = {0, 0, 0};
    float old_color[4] = {0, 0, 0, 0};
    bool initialized = false;
    Color_Picker_Mode mode = Color_Picker_Mode::HSV;
    bool srgb_display = false;
    bool use_wheel = false;
    float kelvin = 0;
    float wavelength = 0;
    std::string hex_text;  // the hex field's text
    float dim = 1;         // canvas brightness of the last frame
};
inline constexpr uint64_t COLOR_PICKER_OPTIONS_SALT = 0xA1C742730BE42FB7ull;

// The key of a picker drawn with `label` in the current id scope.
uint64_t color_picker_key(UI_Context* ctx, std::string_view label);
Color_Picker_State* color_picker_state(UI_Context* ctx, uint64_t key);
bool color_picker(UI_Context* ctx, std::string_view label, float* color, bool alpha = true, uint16_t flags = 0,
                  common::Src_Loc loc = common::Src_Loc::current());

}  // namespace ui
