#pragma once
// Numeric widgets: drag fields, sliders and vector drags, with click-to-type
// editing through a small expression language, a middle-button value ladder
// and Backspace reset.
//
// Expressions: + - * / ^ (right-associative, the unary minus binds first),
// parentheses, numbers with an optional unit ("°" none, "%" × 0.01, "pi",
// "tau", "e" multiply, any other word ignored), the constants pi, tau and e,
// and sqrt sin cos tan abs deg rad. A committed edit may start with "+=",
// "-=", "*=" or "/="; with a trailing "%", "+=" and "-=" are relative to the
// old value.
//
// Values are f32; integer widgets round halves away from zero. Main thread only.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/core.h"

namespace ui {

enum class Prefix_Op : uint8_t { None = 0, Add = 1, Sub = 2, Mul = 3, Div = 4 };

// Drag flags.
inline constexpr uint32_t Drag_Relative = 0x1;
inline constexpr uint32_t Drag_Always_Clamp = 0x4;
inline constexpr uint32_t Drag_Wrap = 0x8;
inline constexpr uint32_t Drag_No_Text_Entry = 16;  // any value of 16 or more

inline constexpr float _LADDER_RUNGS_F32[6] = {100, 10, 1, 0.1f, 0.01f, 0.001f};
inline constexpr float _LADDER_RUNGS_INT[3] = {100, 10, 1};
inline constexpr float LADDER_RUNG_HEIGHT = 20, LADDER_WIDTH = 100;
// Nesting deeper than this fails the parse (bounded recursion).
inline constexpr int MATH_MAX_DEPTH = 200;

struct Math_Cursor {
    const char* text = nullptr;
    int64_t length = 0;
    int64_t position = 0;
    int depth = 0;
};
struct Math_Result {
    float value = 0;
    bool ok = false;
};

// A whole text: a sum followed by blanks only, with a finite value.
Math_Result evaluate_expression(std::string_view text);

float round_half_away(float v);

// The drag field behind drag_float and drag_int, with every option open.
bool drag_scalar(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                 uint8_t text_align, float speed, float min, float max, float snap, std::optional<float> reset,
                 bool is_int, uint32_t drag_flags, common::Src_Loc loc = common::Src_Loc::current());
bool drag_float(UI_Context* ctx, std::string_view label, float* value, const char* format = "%.3f",
                UI_Size width = {}, float speed = 0.01f, float min = 0, float max = 0, float snap = 0,
                std::optional<float> reset = std::nullopt, uint32_t drag_flags = 0,
                common::Src_Loc loc = common::Src_Loc::current());
bool drag_int(UI_Context* ctx, std::string_view label, float* value, const char* format = "%d", UI_Size width = {},
              float speed = 0.1f, float min = 0, float max = 0, float snap = 0,
              std::optional<float> reset = std::nullopt, uint32_t drag_flags = 0,
              common::Src_Loc loc = common::Src_Loc::current());
bool slider_float(UI_Context* ctx, std::string_view label, float* value, const char* format = "%.3f",
                  UI_Size width = {}, bool is_int = false, float min = 0, float max = 1, float step = 0,
                  std::optional<float> reset = std::nullopt, bool logarithmic = false,
                  common::Src_Loc loc = common::Src_Loc::current());
bool drag_vec2(UI_Context* ctx, std::string_view label, float* v, const char* format = "%.3f", float speed = 0.01f,
               bool compact = false, common::Src_Loc loc = common::Src_Loc::current());
bool drag_vec3(UI_Context* ctx, std::string_view label, float* v, const char* format = "%.3f", float speed = 0.01f,
               bool compact = false, common::Src_Loc loc = common::Src_Loc::current());
bool drag_vec4(UI_Context* ctx, std::string_view label, float* v, const char* format = "%.3f", float speed = 0.01f,
               bool compact = false, common::Src_Loc loc = common::Src_Loc::current());

}  // namespace ui
