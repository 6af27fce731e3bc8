#pragma once
// Curve and ramp widgets: the colour ramp (`gradient_slider`), the tone curve
// (`curve_editor`) and the four-channel RGB curve (`rgb_curve_editor`), with
// what they share: ramp evaluation, curve tangents and the splitting of a
// curve into cubic Hermite primitives.
//
// Sections
//   [DATA]      stops, points, modes, draw records
//   [EVAL]      color_ramp_evaluate, compute_curve_tangents
//   [DRAW]      _draw_hermite_lut_curve_1d and the custom draws
//   [WIDGETS]   gradient_slider, curve_editor, rgb_curve_editor
//
// The widgets own no data: each frame the caller hands them its fixed-size
// array and count, they edit both in place and return whether anything
// changed. A count outside 0..capacity (node data read from a file) is
// clamped on entry, before any step reads the array. Colours handed to the
// painter are 0xRRGGBBAA words.
//
// Main thread only.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/core.h"

namespace ui {

// ---------------------------------------------------------------------------
// [DATA]

inline constexpr int COLOR_RAMP_MAX_STOPS = 32;
inline constexpr int CURVE_MAX_POINTS = 16;

struct Color_Ramp_Stop {
    float position = 0;               // 0..1
    float color[4] = {0, 0, 0, 1};    // RGBA, not premultiplied
};
static_assert(sizeof(Color_Ramp_Stop) == 20, "Color_Ramp_Stop is 20 bytes");

// The caller stores the interpolation as an integer; other values act as Constant.
enum class Color_Ramp_Interpolation : int32_t {
    Linear = 0,
    Constant = 1,
    Ease = 2,
    Cardinal = 3,
    B_Spline = 4,
};
inline constexpr std::string_view COLOR_RAMP_INTERPOLATION_NAMES[5] = {"Linear", "Constant", "Ease", "Cardinal",
                                                                      "B-Spline"};

enum class Curve_Point_Mode : uint8_t { Auto = 0, Vector = 1, Free = 2 };

struct Curve_Point {
    float x = 0;        // 0..1, left to right
    float y = 0;        // 0..1, bottom to top
    float tangent = 0;  // dy/dx, used by Free points
    uint8_t mode = 0;   // Curve_Point_Mode
};
static_assert(sizeof(Curve_Point) == 16, "Curve_Point is 16 bytes");

// Per canvas, in the typed state store under the canvas box's id.
struct Curve_Editor_State {
    int64_t selected_pt = 0;
};

struct Gradient_Slider_Draw_Data {
    std::span<Color_Ramp_Stop> stops;
    int32_t count = 0;
    int32_t selected = 0;
    uint32_t interpolation = 0;
};

struct Curve_Overlay {
    std::span<const Curve_Point> points;  // at most 16
    uint32_t color = 0;                   // RGBA8
};

struct Curve_Editor_Draw_Data {
    std::span<Curve_Point> points;
    int32_t count = 0;
    int32_t selected = 0;
    uint32_t color = 0;
    std::span<Curve_Overlay> overlays;
};

// The RGB curve's channels: curve, red, green, blue.
inline constexpr std::string_view RGB_CURVE_TAB_TEXT[4] = {"C", "R", "G", "B"};
inline constexpr float RGB_CURVE_TAB_COLOR[4][4] = {
    {1, 1, 1, 1}, {0.92f, 0.33f, 0.33f, 1}, {0.33f, 0.86f, 0.39f, 1}, {0.35f, 0.61f, 0.98f, 1}};
inline constexpr uint32_t RGB_CURVE_COLOR[4] = {0xFFFFFFFFu, 0xEA5454FFu, 0x54DB63FFu, 0x599BF9FFu};

// ---------------------------------------------------------------------------
// [EVAL]

std::array<float, 4> color_ramp_evaluate(const Color_Ramp_Stop* stops, int32_t count, int32_t interpolation,
                                         float t);
// One tangent per point (monotone Auto, Vector, Free, then the limiter).
// Asserts "[ui/compute_curve_tangents] Tangents buffer is too small." when
// `tangents` is shorter than `points`.
void compute_curve_tangents(std::span<const Curve_Point> points, std::span<float> tangents);

// ---------------------------------------------------------------------------
// [DRAW]

// ---------------------------------------------------------------------------
// [WIDGETS]

bool gradient_slider(UI_Context* ctx, std::string_view label, std::span<Color_Ramp_Stop, COLOR_RAMP_MAX_STOPS> stops,
                     int32_t* count, int32_t* interpolation, int32_t* selected_stop,
                     common::Src_Loc loc = common::Src_Loc::current());
bool curve_editor(UI_Context* ctx, std::span<Curve_Point, CURVE_MAX_POINTS> points, int32_t* count, uint32_t color,
                  std::span<const Curve_Overlay> overlays = {}, common::Src_Loc loc = common::Src_Loc::current());
// `channels` and `counts` hold four entries each (C, R, G, B).
bool rgb_curve_editor(UI_Context* ctx, std::string_view label, Curve_Point (*channels)[CURVE_MAX_POINTS],
                      int32_t* counts, int32_t* active_channel, common::Src_Loc loc = common::Src_Loc::current());

}  // namespace ui
