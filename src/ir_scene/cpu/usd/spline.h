#pragma once
// Spline evaluation: the value of an attribute's spline at one layer time.
// Knots carry a value (and, when dual-valued, a separate value arriving from
// the left), tangents and the interpolation of the segment that follows them;
// segments are held, linear, cubic Hermite or cubic Bezier; before the first
// and after the last knot the spline extrapolates (block, hold, linear, a set
// slope, or one of three loop modes); inner loops repeat a prototype range of
// knots a given number of times with a value offset per repetition.
//
// Pure functions of their inputs; scratch memory is the calling thread's
// temporary arena. Nothing here logs.

#include <cstdint>
#include <memory_resource>
#include <utility>

#include "ir_scene/cpu/usd/sdf_values.h"

namespace usd {

// One evaluation: a value, a block (`blocked`), or no answer (`ok` false).
struct Spline_Result {
    double value = 0.0;
    bool blocked = false;
    bool ok = false;
};

// Inner-loop expansion refuses to build more knots than this (loop counts come
// from files); such a spline gives no answer.
inline constexpr uint64_t SPLINE_MAX_EXPANDED_KNOTS = 1'000'000;

// The value of `spline` at layer time `time`. With `interpolate` false,
// segments and extrapolation hold instead of blending.
Spline_Result usd_evaluate_spline(const Spline* spline, double time, bool interpolate);

}  // namespace usd
