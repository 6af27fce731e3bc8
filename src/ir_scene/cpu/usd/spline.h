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

// The spline's knots with its inner loops unrolled (the authored knots when it
// has none), in `allocator`. False when the expansion would exceed
// SPLINE_MAX_EXPANDED_KNOTS or memory cannot be had.
std::pair<Slice<Spline_Knot>, bool> _spline_expand_inner_loops(const Spline* spline,
                                                              std::pmr::memory_resource* allocator);

// One curve segment from k0 to k1 at `time`.
double _spline_eval_hermite(const Spline_Knot& k0, const Spline_Knot& k1, double time);
double _spline_eval_bezier(const Spline_Knot& k0, const Spline_Knot& k1, double time);

// The evaluated number as a value of the spline's data type: f32 for Float,
// f16 for Half, a time code for Time_Code, f64 otherwise.
Sdf_Value _convert_spline_f64_to_sdf_value(Spline_Data_Type type, double value);

}  // namespace usd
