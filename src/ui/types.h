#pragma once
// Small records shared across the interface toolkit.

#include <cstdint>

namespace ui {

enum class UI_Size_Kind : uint8_t { Pixels = 0, Fit = 1, Fill = 2, Fit_Shrink = 3, Percent = 4 };

// A size request along one axis. A request equal to the template (kind Fit,
// all numbers 0) is unset.
struct UI_Size {
    UI_Size_Kind kind = UI_Size_Kind::Fit;
    float value = 0;
    float min = 0;
    float max = 0;  // 0 = no bound
    float strictness = 0;
    bool operator==(const UI_Size&) const = default;
};

}  // namespace ui
