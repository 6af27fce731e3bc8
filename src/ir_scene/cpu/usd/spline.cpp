// Spline evaluation.

#include "ir_scene/cpu/usd/spline.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <limits>
#include <numbers>

#include "common/memory.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"

namespace usd {

namespace {

// Evaluates a spline at one time in stages. Inner loops are first unrolled into a plain knot list,
// then a time beyond the ends is folded back when the extrapolation mode loops, and finally the
// list is read at the folded time. That reading picks a knot, a segment or an extrapolated line,
// and hands curve segments to the Hermite or Bezier routine. A repeating loop adds its value
// offset last. Knots must be in ascending time order, since the searches stop at the first match.
constexpr double KNOT_EPS = 1e-9;   // a time "at" a knot for loops and boundaries
constexpr double TIME_EPS = 1e-12;  // the same time

using Mode = Spline_Extrap_Mode;
using Interp = Spline_Interp_Mode;

double _left(const Spline_Knot& k) { return k.dual_valued ? k.pre_value : k.value; }

bool _is_loop_mode(Mode m) { return m == Mode::Loop_Repeat || m == Mode::Loop_Reset || m == Mode::Loop_Oscillate; }

// First knot within KNOT_EPS of `time`, or null.
const Spline_Knot* _knot_near(Slice<Spline_Knot> knots, double time) {
    for (const Spline_Knot& k : knots)
        if (std::fabs(k.time - time) <= KNOT_EPS) return &k;
    return nullptr;
}

// Tangents are left alone because moving a knot in time or value changes neither its slopes nor
// its widths.
Spline_Knot _shifted(const Spline_Knot& k, double dt, double dv) {
    Spline_Knot c = k;
    c.time += dt;
    c.value += dv;
    if (c.dual_valued) c.pre_value += dv;
    return c;
}

// Real root of a x^3 + ... nearest 0.5 of the time polynomial T(s) = x.
double _bezier_solve(double a3, double a2, double a1, double a0) {
    // The caller wants a root in 0..1, and a root inside that range is nearer 0.5 than one outside
    // it, so the distance from 0.5 selects it.
    auto nearer = [](double a, double b) { return std::fabs(a - 0.5) < std::fabs(b - 0.5); };
    if (std::fabs(a3) <= 1e-10 && std::fabs(a2) <= 1e-10) return std::fabs(a1) <= 1e-10 ? 0.0 : -a0 / a1;
    if (std::fabs(a3) <= 1e-10) {
        double d = std::sqrt(std::max(a1 * a1 - 4.0 * a2 * a0, 0.0));
        double r1 = (d - a1) / (2.0 * a2), r2 = (-a1 - d) / (2.0 * a2);
        return nearer(r1, r2) ? r1 : r2;
    }
    // Dividing by a3 and substituting s = t - b/3 leaves t^3 + 3pt + 2h = 0; the sign of p^3 + h^2
    // then tells how many real roots there are.
    double b = a2 / a3, c = a1 / a3, e = a0 / a3;
    double p = (3.0 * c - b * b) / 9.0;
    double p3 = p * p * p;
    double h = (27.0 * e + 2.0 * b * b * b - 9.0 * b * c) / 54.0;
    double disc = p3 + h * h;
    // Three distinct real roots: the trigonometric form gives them as one cosine taken at angles a
    // third of a turn apart.
    if (disc < -1e-18) {
        double phi = std::numbers::pi / 2.0, big_r = 0.0;
        if (-p3 > 0.0) {
            phi = std::acos(std::clamp(-h / std::sqrt(-p3), -1.0, 1.0));
            big_r = 2.0 * std::cbrt(std::sqrt(-p3));
        }
        double r1 = big_r * std::cos(phi / 3.0) - b / 3.0;
        double r2 = big_r * std::cos((phi + 2.0 * std::numbers::pi) / 3.0) - b / 3.0;
        double r3 = big_r * std::cos((phi + 4.0 * std::numbers::pi) / 3.0) - b / 3.0;
        if (nearer(r3, r1) && nearer(r3, r2)) return r3;
        return nearer(r2, r1) ? r2 : r1;
    }
    if (std::fabs(disc) <= 1e-18) {
        double g = std::cbrt(h);
        double r1 = g - b / 3.0, r2 = -2.0 * g - b / 3.0;
        return nearer(r1, r2) ? r1 : r2;
    }
    // One real root, by Cardano's formula. For s^3 = 0.125, h is -0.0625 and the square root
    // 0.0625, giving cbrt(0.125) - cbrt(0) = 0.5.
    double s = std::sqrt(disc);
    return std::cbrt(s - h) - std::cbrt(s + h) - b / 3.0;
}

struct Eval_Context {
    Slice<Spline_Knot> k;
    Mode pre_mode;
    Mode post_mode;
    double pre_slope;
    double post_slope;
    Spline_Curve_Type curve_type;
    bool interpolate;
};

Spline_Result _value(double v) { return {v, false, true}; }
// A block counts as an answer, so `ok` is true; a default-constructed result is the one that means
// no answer.
Spline_Result _blocked() { return {0.0, true, true}; }

// The knots at `x`, approached from the left or the right.
Spline_Result _eval_knots(const Eval_Context& c, double x, bool from_left) {
    const Slice<Spline_Knot>& k = c.k;
    const uint64_t n = k.count;
    if (n == 0) return {};
    uint64_t i = 0;
    while (i < n && !(k[i].time >= x - TIME_EPS)) ++i;
    if (i < n && std::fabs(k[i].time - x) <= TIME_EPS) {
        // From the right, the segment starting at the knot decides; the last knot has none, so the
        // post extrapolation mode takes its place.
        if (!from_left) {
            if (i == n - 1) return c.post_mode == Mode::Block ? _blocked() : _value(k[i].value);
            return k[i].next_interp == Interp::Block ? _blocked() : _value(k[i].value);
        }
        // From the left, the preceding segment decides. A held segment still carries the previous
        // knot's value here, so the step to this knot's value is not seen yet.
        if (i == 0) return c.pre_mode == Mode::Block ? _blocked() : _value(_left(k[0]));
        const Spline_Knot& prev = k[i - 1];
        if (prev.next_interp == Interp::Block) return _blocked();
        if (prev.next_interp == Interp::Held || !c.interpolate) return _value(prev.value);
        return _value(_left(k[i]));
    }
    if (i > 0 && i < n) {
        const Spline_Knot& k0 = k[i - 1];
        const Spline_Knot& k1 = k[i];
        if (k0.next_interp == Interp::Block) return _blocked();
        if (k0.next_interp == Interp::Held || !c.interpolate) return _value(k0.value);
        if (k0.next_interp == Interp::Linear)
            return _value(k0.value + (x - k0.time) * (_left(k1) - k0.value) / (k1.time - k0.time));
        return _value(c.curve_type == Spline_Curve_Type::Hermite ? _spline_eval_hermite(k0, k1, x)
                                                                  : _spline_eval_bezier(k0, k1, x));
    }
    if (i == 0) {  // before the first knot
        if (c.pre_mode == Mode::Block) return _blocked();
        if (n >= 2 && c.interpolate && c.pre_mode != Mode::Held) {
            // Zero stays in force for a dual-valued knot and for a held or blocked first segment,
            // which makes linear extrapolation flat there.
            double slope = 0.0;
            if (c.pre_mode == Mode::Sloped) slope = c.pre_slope;
            else if (k[0].dual_valued) slope = 0.0;
            else if (k[0].next_interp == Interp::Linear) slope = (_left(k[1]) - k[0].value) / (k[1].time - k[0].time);
            else if (k[0].next_interp == Interp::Curve) slope = k[0].post_tan_slope;
            return _value(_left(k[0]) - slope * (k[0].time - x));
        }
        return _value(_left(k[0]));
    }
    // After the last knot.
    if (c.post_mode == Mode::Block) return _blocked();
    const Spline_Knot& last = k[n - 1];
    // A single knot has no neighbour to take a slope from and just holds. Otherwise a last knot at
    // time 10 with value 4 and slope 0.5 gives 6 at time 14.
    if (n >= 2 && c.interpolate && c.post_mode != Mode::Held) {
        const Spline_Knot& before = k[n - 2];
        double slope = 0.0;
        if (c.post_mode == Mode::Sloped) slope = c.post_slope;
        else if (last.dual_valued) slope = 0.0;
        else if (before.next_interp == Interp::Linear) slope = (last.value - before.value) / (last.time - before.time);
        else if (before.next_interp == Interp::Curve) slope = last.pre_tan_slope;
        return _value(last.value + slope * (x - last.time));
    }
    return _value(last.value);
}

}  // namespace

double _spline_eval_hermite(const Spline_Knot& k0, const Spline_Knot& k1, double x) {
    double dt = k1.time - k0.time;
    if (dt <= TIME_EPS) return k0.value;
    double s = (x - k0.time) / dt;
    // Slopes are per unit of time while s runs from 0 to 1, so they are scaled by the segment
    // length. Flat tangents from (0, 0) to (2, 4) give 2 at x = 1.
    double m0 = dt * k0.post_tan_slope;
    double m1 = dt * k1.pre_tan_slope;
    double delta = _left(k1) - k0.value;
    return k0.value + s * (m0 + s * ((3.0 * delta - 2.0 * m0 - m1) + s * (m0 + m1 - 2.0 * delta)));
}

double _spline_eval_bezier(const Spline_Knot& k0, const Spline_Knot& k1, double x) {
    double dt = k1.time - k0.time;
    if (dt <= TIME_EPS) return k0.value;
    double w0 = k0.post_tan_width, w1 = k1.pre_tan_width;
    double r = w0 / dt, q = w1 / dt;
    if (r > 1.0 || q > 1.0) {
        // Tangents longer than the segment may fold the time curve back;
        // shorten them onto the boundary of the region where it stays monotonic.
        double a = r + 1e-6, b = q + 1e-6;
        // Positive outside an ellipse in the (r, q) plane. Inside it, even a ratio above 1 leaves
        // time monotonic, so such widths are kept.
        if (a * a + b * b - 2.0 * (a + b) + a * b + 1.0 > 0.0) {
            if (r < 1e-6) {
                q = 0.99999;
            } else if (q < 1e-6) {
                r = 0.99999;
            } else {
                // Keeps the ratio of the two widths while moving the pair onto the ellipse, then
                // backs off by 1e-5. For r = q = 2, k is 1 and q1 is 3 / 3 = 1, so both become
                // 0.99999.
                double k = r / q;
                double q1 = (k + std::sqrt(k) + 1.0) / (k + k * k + 1.0);
                r = k * q1 - 1e-5;
                q = q1 - 1e-5;
            }
        }
        w0 = dt * r;
        w1 = dt * q;
    }
    double t0 = k0.time, t1 = t0 + w0, t2 = k1.time - w1, t3 = k1.time;
    double a3 = t3 - 3.0 * t2 + 3.0 * t1 - t0;
    double a2 = 3.0 * t2 - 6.0 * t1 + 3.0 * t0;
    double a1 = 3.0 * (t1 - t0);
    double a0 = t0 - x;
    // Rounding can put the root slightly outside the segment; the clamp keeps s on the curve.
    double s = std::clamp(_bezier_solve(a3, a2, a1, a0), 0.0, 1.0);
    double v0 = k0.value;
    double v1 = v0 + k0.post_tan_slope * w0;
    double v3 = _left(k1);
    double v2 = v3 - k1.pre_tan_slope * w1;
    return v0 + s * (3.0 * v1 - 3.0 * v0 + s * (3.0 * v2 - 6.0 * v1 + 3.0 * v0 + s * (v3 + 3.0 * v1 - v0 - 3.0 * v2)));
}

// Replaces the knots of the looped span by shifted copies of the prototype range, which includes
// its start but not its end. When nothing loops it returns the spline's own knots uncopied;
// otherwise the array comes from `allocator` and is not freed here. The flag is false when the
// knot limit is exceeded or the allocation fails.
std::pair<Slice<Spline_Knot>, bool> _spline_expand_inner_loops(const Spline* spline,
                                                              std::pmr::memory_resource* allocator) {
    const Spline_Loop_Params& l = spline->loop_params;
    Slice<Spline_Knot> knots = spline->knots;
    // Negative loop counts loop nothing on that side.
    const int64_t pre = std::max<int64_t>(l.num_pre_loops, 0);
    const int64_t post = std::max<int64_t>(l.num_post_loops, 0);
    if (!l.looping || !(l.proto_start < l.proto_end) || (pre == 0 && post == 0)) return {knots, true};
    uint64_t s = 0;
    while (s < knots.count && !(std::fabs(knots[s].time - l.proto_start) <= KNOT_EPS)) ++s;
    if (s == knots.count) return {knots, true};
    const double len = l.proto_end - l.proto_start;
    uint64_t end = s;  // one past the prototype
    while (end < knots.count && knots[end].time < l.proto_end - KNOT_EPS) ++end;
    const uint64_t proto = end - s;

    // The span covered by all repetitions, widened by the tolerance so that an original knot on
    // its edge gives way to a copy. A prototype of 0..10 with one loop before and two after covers
    // -10..30.
    const double lo = l.proto_start - len * double(pre) - KNOT_EPS;
    const double hi = l.proto_end + len * double(post) + KNOT_EPS;
    uint64_t outside = 0;
    for (const Spline_Knot& k : knots) outside += (k.time < lo) + (k.time > hi);
    // Counts are at most 2^31 each, so the product fits in 64 bits.
    const uint64_t copies = uint64_t(pre + post + 1) * proto + 1;
    if (copies + outside > SPLINE_MAX_EXPANDED_KNOTS) return {{}, false};
    const uint64_t total = copies + outside;

    Spline_Knot* out;
    try {
        out = static_cast<Spline_Knot*>(allocator->allocate(sizeof(Spline_Knot) * total, alignof(Spline_Knot)));
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return {{}, false};
    }
    uint64_t w = 0;
    for (const Spline_Knot& k : knots)
        if (k.time < lo) new (&out[w++]) Spline_Knot(k);
    for (int64_t i = -pre; i <= post; ++i)
        for (uint64_t j = s; j < end; ++j)
            new (&out[w++]) Spline_Knot(_shifted(knots[j], len * double(i), l.value_offset * double(i)));
    // The prototype's first knot once more, to end the last repetition. In the -10..30 example it
    // sits at 30 with its value raised by three offsets; without it the last copied segment would
    // have no end.
    Spline_Knot closing = _shifted(knots[s], 0.0, l.value_offset * double(post + 1));
    closing.time = l.proto_start + len * double(post + 1);
    new (&out[w++]) Spline_Knot(closing);
    for (const Spline_Knot& k : knots)
        if (k.time > hi) new (&out[w++]) Spline_Knot(k);
    return {{out, w}, true};
}

Spline_Result usd_evaluate_spline(const Spline* spline, double time, bool interpolate) {
    if (!spline) return {};
    // Must live until the function returns, because `knots`, `first` and `last` may refer to the
    // expanded array allocated from it.
    common::Temp_Scope scope;
    auto [knots, ok] = _spline_expand_inner_loops(spline, scope.allocator());
    if (!ok || knots.count == 0) return {};
    Eval_Context c{knots,
                   spline->has_pre_extrap ? spline->pre_extrap_mode : Mode::Held,
                   spline->has_post_extrap ? spline->post_extrap_mode : Mode::Held,
                   spline->pre_extrap_slope,
                   spline->post_extrap_slope,
                   spline->curve_type,
                   interpolate};
    const uint64_t n = knots.count;
    const Spline_Knot& first = knots[0];
    const Spline_Knot& last = knots[n - 1];
    double x = time;
    bool from_left = false;
    double offset = 0.0;
    if (n >= 2 && time < first.time && _is_loop_mode(c.pre_mode)) {
        double boundary = spline->has_pre_loop_boundary ? spline->pre_loop_boundary_time : last.time;
        // A loop boundary that matches no knot yields a block, not a held value.
        if (!_knot_near(knots, boundary)) return _blocked();
        double period = boundary - first.time;
        if (period <= TIME_EPS) {
            x = first.time;
            from_left = true;
        } else {
            // Loop counts stay in floating point: the time may be far outside
            // any integer range.
            double ahead = first.time - time;
            // Rounds the number of periods up, ignoring a remainder within TIME_EPS. With first 0,
            // boundary 10 and time -12, m is 2 and x is 8; time -10 gives m = 1 and x = 0.
            double m = std::trunc(ahead / period);
            if (ahead - period * m > TIME_EPS) m += 1.0;
            x = time + period * m;
            if (c.pre_mode == Mode::Loop_Oscillate) {
                // Odd repetitions run backwards: time -2 gives m = 1 and x = 8, mirrored to 2.
                // Reversed travel also swaps the sides of a knot, hence `from_left`.
                if (std::fmod(m, 2.0) != 0.0) {
                    x = 2.0 * first.time + period - x;
                    from_left = true;
                }
            } else if (c.pre_mode == Mode::Loop_Repeat) {
                const Spline_Knot* at_b = _knot_near(knots, boundary);
                const Spline_Knot* at_first = _knot_near(knots, first.time);
                double left_b = at_b ? _left(*at_b) : 0.0;
                double left_first = at_first ? _left(*at_first) : 0.0;
                // Each repetition before the start lowers the curve by its rise over one period.
                // Left values of 1 and 5 with m = 2 give -8. Loop_Reset gets no offset.
                offset = -(left_b - left_first) * m;
            }
        }
    } else if (n >= 2 && time > last.time && _is_loop_mode(c.post_mode)) {
        double boundary = spline->has_post_loop_boundary ? spline->post_loop_boundary_time : first.time;
        if (!_knot_near(knots, boundary)) return _blocked();
        double period = last.time - boundary;
        if (period <= TIME_EPS) {
            x = last.time;
        } else {
            // Here m counts the full periods past the end, so m + 1 are taken off. With boundary
            // 0, last 10 and time 23, m is 1 and x is 3.
            double m = std::trunc((time - last.time) / period);
            x = time - period * (m + 1.0);
            if (c.post_mode == Mode::Loop_Oscillate) {
                // The first repetition, m = 0, is the mirrored one: time 13 folds to 3 and
                // reflects to 7.
                if (std::fmod(m, 2.0) == 0.0) {
                    x = 2.0 * boundary + period - x;
                    from_left = true;
                }
            } else if (c.post_mode == Mode::Loop_Repeat) {
                const Spline_Knot* at_last = _knot_near(knots, last.time);
                const Spline_Knot* at_b = _knot_near(knots, boundary);
                offset = ((at_last ? at_last->value : 0.0) - (at_b ? at_b->value : 0.0)) * (m + 1.0);
            }
        }
    }
    Spline_Result r = _eval_knots(c, x, from_left);
    // Blocked and failed results keep their zero value.
    if (r.ok && !r.blocked) r.value += offset;
    return r;
}

Sdf_Value _convert_spline_f64_to_sdf_value(Spline_Data_Type type, double value) {
    switch (type) {
        case Spline_Data_Type::Float: return sdf_value_f32(float(value));
        case Spline_Data_Type::Half: return sdf_value_f16(_usda_f64_to_f16(value));
        case Spline_Data_Type::Time_Code: return sdf_value_time_code(value);
        default: return sdf_value_f64(value);
    }
}

}  // namespace usd
