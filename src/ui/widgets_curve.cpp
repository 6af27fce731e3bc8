// Curve and ramp widgets.
//
// Sections
//   [EVAL]      ramp evaluation, curve tangents
//   [EDIT]      insertion, removal and reordering shared by ramp and curve
//   [DRAW]      Hermite primitives and the two custom draws
//   [RAMP]      gradient_slider
//   [CURVE]     curve_editor, rgb_curve_editor
//
// Interaction follows the toolkit's signals: a press on a stop or point
// makes it the context's active sub-handle, and every reordering swap during
// a drag moves the active sub-handle with it, so the drag stays on the same
// stop. Edits made below the track or canvas (inspector row, toolbar) show
// from the next frame, because the draw record is filled before them.

#include "ui/widgets_curve.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>

#include "ui/painter.h"
#include "ui/widgets.h"
#include "ui/widgets_color.h"
#include "ui/widgets_draw_util.h"
#include "ui/widgets_numeric.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// Fraction of the 38-point track taken by the 22-point gradient bar.
static constexpr float RAMP_BAR_FRACTION = 22.0f / 38.0f;

// ---------------------------------------------------------------------------
// [EVAL]

std::array<float, 4> color_ramp_evaluate(const Color_Ramp_Stop* stops, int32_t n, int32_t interpolation, float t) {
    // An empty ramp evaluates to opaque black, which is also the colour `_ramp_insert` gives the
    // first stop put into it.
    if (n < 1 || !stops) return {0, 0, 0, 1};
    auto colour = [&](int32_t i) {
        const float* c = stops[i].color;
        return std::array<float, 4>{c[0], c[1], c[2], c[3]};
    };
    // The searches below need stops sorted by ascending position. Left of the first stop, or with
    // a single stop, the colour is held flat, so from here on n is at least 2 and t lies past stop
    // 0.
    if (n == 1 || t <= stops[0].position) return colour(0);
    // Right of the last stop its colour is held. If even the last position is negative, the first
    // stop's colour is used instead.
    if (t >= stops[n - 1].position) return stops[n - 1].position >= 0 ? colour(n - 1) : colour(0);
    int32_t k = n - 2;
    // Finds the first stop at or after t, so that position[k] < t <= position[k + 1]. With
    // positions 0, 0.4, 1 and t = 0.4 this gives k = 0, so a t exactly on a stop belongs to the
    // segment on its left.
    for (int32_t i = 1; i < n; ++i)
        if (t <= stops[i].position) {
            k = i - 1;
            break;
        }
    const float span = stops[k + 1].position - stops[k].position;
    // f is the place of t within the segment: stops at 0.2 and 0.6 with t = 0.3 give 0.1 / 0.4 =
    // 0.25. Segments no wider than 1e-6 yield f = 0, the left colour, rather than dividing by
    // almost nothing.
    float f = span > 1e-6f ? std::clamp((t - stops[k].position) / span, 0.0f, 1.0f) : 0.0f;
    // The two cubic modes need a neighbour on each side of the segment. At the ends of the ramp
    // the end stop stands in for its missing neighbour, so the indices stay within 0..n - 1.
    const float* a = stops[std::max(k - 1, 0)].color;
    const float* b = stops[k].color;
    const float* c = stops[k + 1].color;
    const float* d = stops[std::min(k + 2, n - 1)].color;
    std::array<float, 4> out{};
    const auto mode = static_cast<Color_Ramp_Interpolation>(interpolation);
    for (int ch = 0; ch < 4; ++ch) {
        switch (mode) {
        case Color_Ramp_Interpolation::Ease:
        case Color_Ramp_Interpolation::Linear: {
            // Ease is a smoothstep with zero slope at both stops: f = 0.25 becomes 0.0625 * 2.5 =
            // 0.156, while 0.5 stays 0.5.
            const float g = mode == Color_Ramp_Interpolation::Ease ? f * f * (3 - 2 * f) : f;
            out[ch] = b[ch] + (c[ch] - b[ch]) * g;
            break;
        }
        case Color_Ramp_Interpolation::Cardinal: {
            // Catmull-Rom form: f = 0 gives b and f = 1 gives c, so the curve passes through the
            // stop colours, with slopes taken from the outer neighbours a and d.
            const float v = 0.5f * (2 * b[ch] + (c[ch] - a[ch]) * f +
                                    (2 * a[ch] - 5 * b[ch] + 4 * c[ch] - d[ch]) * f * f +
                                    (3 * b[ch] - a[ch] - 3 * c[ch] + d[ch]) * f * f * f);
            // The cubic can overshoot between stops, so each channel is limited to 0..1. This also
            // cuts stop channels above 1, which Linear, Ease and the constant case let through.
            out[ch] = std::clamp(v, 0.0f, 1.0f);
            break;
        }
        case Color_Ramp_Interpolation::B_Spline: {
            const float u = 1 - f, f2 = f * f, f3 = f2 * f;
            // Uniform cubic B-spline. At f = 0 the weights of a, b, c, d are 1/6, 4/6, 1/6, 0, so
            // a stop's colour is blended with its neighbours' and the curve need not pass through
            // it.
            const float v = a[ch] * u * u * u / 6 + b[ch] * (3 * f3 - 6 * f2 + 4) / 6 +
                            c[ch] * (-3 * f3 + 3 * f2 + 3 * f + 1) / 6 + d[ch] * f3 / 6;
            out[ch] = std::clamp(v, 0.0f, 1.0f);
            break;
        }
        // Constant, and any value outside the enum, holds the left stop's colour up to and
        // including the position of the next stop.
        default: out[ch] = b[ch]; break;
        }
    }
    return out;
}

// The mode is stored as a raw uint8_t, so a value outside the enum matches none of these tests.
static bool _is(const Curve_Point& p, Curve_Point_Mode m) { return p.mode == (uint8_t)m; }

// Fills t with one slope (dy/dx) per point, in two passes: first a slope from each point's mode,
// then a limiter that adjusts Auto points so the curve stays monotone between neighbours. Points
// must be sorted by x. An entry whose mode is none of the three keeps what the caller had in the
// buffer.
void compute_curve_tangents(std::span<const Curve_Point> pts, std::span<float> t) {
    LMK_ASSERT(t.size() >= pts.size(), "[ui/compute_curve_tangents] Tangents buffer is too small.");
    const size_t n = pts.size();
    if (n == 0) return;
    if (n == 1) {
        t[0] = 0;
        return;
    }
    // Segment width, with a floor of 1e-5 so that two points at the same x give a steep but finite
    // slope. Like d, it reads pts[i + 1], so i must be at most n - 2.
    auto h = [&](size_t i) { return std::max(pts[i + 1].x - pts[i].x, 1e-5f); };
    auto d = [&](size_t i) { return (pts[i + 1].y - pts[i].y) / h(i); };
    using M = Curve_Point_Mode;
    // The first point has no segment on its left, so Auto and Vector both take the slope of the
    // first segment.
    if (_is(pts[0], M::Auto) || _is(pts[0], M::Vector))
        t[0] = d(0);
    else if (_is(pts[0], M::Free))
        t[0] = pts[0].tangent;
    for (size_t i = 1; i < n; ++i) {
        const bool last = i == n - 1;
        if (_is(pts[i], M::Auto)) {
            if (last) {
                t[i] = d(n - 2);
            } else {
                const float d0 = d(i - 1), d1 = d(i);
                // The slopes on either side differ in sign or one is zero, so the point is a peak,
                // a valley or the edge of a plateau. A flat tangent keeps the curve from
                // overshooting it.
                if (d0 * d1 <= 0) {
                    t[i] = 0;
                } else {
                    // Weighted harmonic mean of the two slopes, which leans towards the flatter
                    // one. With equal widths of 0.5 and slopes 1 and 3, both weights are 1.5 and
                    // the result is 3 / (1.5 + 0.5) = 1.5, not the plain average 2. The test above
                    // rules out a zero slope in these divisions.
                    const float w1 = 2 * h(i) + h(i - 1), w2 = h(i) + 2 * h(i - 1);
                    t[i] = (w1 + w2) / (w1 / d0 + w2 / d1);
                }
            }
        } else if (_is(pts[i], M::Vector)) {
            // A Vector point aims along the segment to its right. The last point has none and uses
            // the segment on its left.
            t[i] = last ? d(n - 2) : d(i);
        } else if (_is(pts[i], M::Free)) {
            t[i] = pts[i].tangent;
        }
    }
    // Limiter pass over the segments from left to right. A point's tangent is shared by both of
    // its segments, so a change made here is what the next segment starts from.
    for (size_t j = 0; j + 1 < n; ++j) {
        const Curve_Point &p0 = pts[j], &p1 = pts[j + 1];
        const float dj = d(j);
        const bool auto0 = _is(p0, M::Auto), auto1 = _is(p1, M::Auto);
        // Two Vector neighbours form a straight line. The shared entry can be overwritten by the
        // next such pair, which is harmless because `_draw_hermite_lut_curve_1d` draws these
        // segments from the end values and ignores their tangents.
        if (_is(p0, M::Vector) && _is(p1, M::Vector)) {
            t[j] = t[j + 1] = dj;
            continue;
        }
        // A level segment stays level between Auto points. Leaving here also avoids dividing by a
        // slope near zero below.
        if (std::fabs(dj) <= 1e-6f) {
            if (auto0) t[j] = 0;
            if (auto1) t[j + 1] = 0;
            continue;
        }
        // Tangents relative to the slope of the segment. A negative ratio means the tangent points
        // against the segment and would make the curve turn back, so it is set to zero, but just
        // for Auto points: Free and Vector tangents are the user's choice.
        float alpha = t[j] / dj, beta = t[j + 1] / dj;
        if (auto0 && alpha < 0) t[j] = alpha = 0;
        if (auto1 && beta < 0) t[j + 1] = beta = 0;
        const float r2 = alpha * alpha + beta * beta;
        // Fritsch-Carlson condition: ratios inside a circle of radius 3 keep a cubic Hermite
        // segment monotone. For alpha = 4 and beta = 3, r2 is 25 and tau is 0.6, so the ratios
        // shrink to 2.4 and 1.8 with their proportion kept.
        if (r2 > 9) {
            const float tau = 3 / std::sqrt(r2);
            if (auto0) t[j] = dj * alpha * tau;
            if (auto1) t[j + 1] = dj * beta * tau;
        }
    }
}

// ---------------------------------------------------------------------------
// [EDIT]

static float _snap_005(float v) { return std::clamp(std::round(v / 0.05f) * 0.05f, 0.0f, 1.0f); }

// Index before which an item keyed `key` goes: after every item with key <= it.
template <class T, class Key>
static int32_t _insertion_index(const T* items, int32_t n, float key, Key key_of) {
    // Needs sorted items. A new item lands behind existing ones with the same key: inserting 0.5
    // into 0, 0.5, 0.5, 1 returns 3. The result may be n, which means append.
    int32_t i = 0;
    while (i < n && !(key_of(items[i]) > key)) ++i;
    return i;
}

template <class T>
static void _insert_at(T* items, int32_t* n, int32_t at, const T& v) {
    // Shifts from the back so no item is overwritten before it has been copied. There is no
    // capacity check: the caller must make sure that *n is below the array size.
    for (int32_t i = *n; i > at; --i) items[i] = items[i - 1];
    items[at] = v;
    *n += 1;
}

template <class T>
static void _remove_at(T* items, int32_t* n, int32_t at) {
    // Closes the gap from the left. The old last slot keeps its value but lies outside the new
    // count. `at` must be a valid index.
    for (int32_t i = at; i + 1 < *n; ++i) items[i] = items[i + 1];
    *n -= 1;
}

// Moves item `i` into key order (left swaps first, then right; strict
// comparisons). Returns its final index; `*swapped` tells whether it moved.
template <class T, class Key>
static int32_t _move_into_order(T* items, int32_t n, int32_t i, Key key_of, bool* swapped) {
    *swapped = false;
    // Needs every item except `i` to be in order already. Equal keys do not swap, so an item
    // dragged exactly onto another stays on its own side until it passes it.
    while (i > 0 && key_of(items[i]) < key_of(items[i - 1])) {
        std::swap(items[i], items[i - 1]);
        --i;
        *swapped = true;
    }
    // An item that has moved left is already in place, since its right neighbour then has a larger
    // key, so one direction is enough.
    if (!*swapped)
        while (i + 1 < n && key_of(items[i]) > key_of(items[i + 1])) {
            std::swap(items[i], items[i + 1]);
            ++i;
            *swapped = true;
        }
    return i;
}

// The sub-handle of stop or point `id` (radius 8, priority 10), from (ax, ay)
// to (bx, by) in normalised content space.
static Sub_Handle _edit_handle(int32_t id, Sub_Handle_Kind kind, float ax, float ay, float bx, float by,
                               UI_Cursor_Kind cursor) {
    Sub_Handle h;
    h.id = id;
    h.kind = kind;
    // a and b are the two ends of the handle. For points the caller passes zeros as b; for stops,
    // a and b are the top and bottom of a vertical line.
    h.a[0] = ax, h.a[1] = ay, h.b[0] = bx, h.b[1] = by;
    h.radius = 8;
    h.priority = 10;
    h.cursor = cursor;
    return h;
}

// The dragged item now sits at `i`: the context and the signal follow it.
static void _follow_sub_handle(UI_Context* ctx, UI_Signal* s, int32_t i) {
    // Both copies must change: the drag code later in the same frame reads the signal, while the
    // context carries the active handle over to the next frame.
    ctx->active_sub_handle = s->active_sub_handle = s->hot_sub_handle = i;
}

// Whether a removal key (Backspace or Delete) of this frame reaches the box.
static int _removal_keys(UI_Context* ctx, const UI_Signal& s) {
    // Keys count while the box is hovered, dragged or focused, so a press meant for another widget
    // leaves this one alone.
    if (!(s.flags & (Hovered | Dragging | Focused))) return 0;
    int k = 0;
    // Returns the number of presses, not just a flag. Two presses in one frame remove two items,
    // and the callers' loops stop at their own minimum count.
    for (const UI_Key_Event& e : ctx->key_events) k += e.key == Key_Backspace || e.key == Key_Delete;
    return k;
}

// ---------------------------------------------------------------------------
// [DRAW]

void _draw_hermite_lut_curve_1d(Painter* p, const Curve_Point* pts, int32_t n, const float* tangents, uint32_t stroke,
                                uint32_t fill, float x, float y, float w, float h, float stroke_width) {
    // Points must be sorted by x, and tangents must hold n slopes as filled by
    // `compute_curve_tangents`. The rectangle x, y, w, h is the area onto which the unit square is
    // mapped.
    if (n < 1 || !pts || !tangents || w <= 1 || h <= 1) return;
    // Curve values grow upwards while the canvas grows downwards, so y is flipped: 0.8 becomes
    // 0.2. Values outside 0..1 are held at the edge.
    auto v = [](float py) { return std::clamp(1 - py, 0.0f, 1.0f); };
    // The curve is extended level from the left edge to the first point, unless that point already
    // sits at the edge.
    if (pts[0].x > 1e-4f) {
        const float v0 = v(pts[0].y);
        painter_draw_lut_curve_1d(p, x, y, w * pts[0].x, h, v0, v0, 0, 0, stroke, fill, stroke_width);
    }
    for (int32_t i = 1; i < n; ++i) {
        const float dx = pts[i].x - pts[i - 1].x;
        // Coincident or nearly coincident points have no width to draw across, so a vertical step
        // between them leaves no stroke of its own.
        if (!(dx > 1e-4f)) continue;
        const float va = v(pts[i - 1].y), vb = v(pts[i].y);
        float m0, m1;
        if (_is(pts[i - 1], Curve_Point_Mode::Vector) && _is(pts[i], Curve_Point_Mode::Vector)) {
            // Equal end slopes matching the rise make the Hermite segment an exact straight line.
            m0 = m1 = vb - va;
        } else {
            // The primitive's slopes are per segment, not per unit of x, so the tangent is scaled
            // by dx, and negated because y is flipped. A tangent of 2 over a dx of 0.25 becomes
            // -0.5.
            m0 = -tangents[i - 1] * dx;
            m1 = -tangents[i] * dx;
        }
        painter_draw_lut_curve_1d(p, x + w * pts[i - 1].x, y, w * dx, h, va, vb, m0, m1, stroke, fill, stroke_width);
    }
    const Curve_Point& last = pts[n - 1];
    // The last value is extended level to the right edge in the same way, so the curve and its
    // fill cover the full width.
    if (last.x < 0.9999f) {
        const float vl = v(last.y), x0 = x + w * last.x;
        painter_draw_lut_curve_1d(p, x0, y, x + w - x0, h, vl, vl, 0, 0, stroke, fill, stroke_width);
    }
}

void _gradient_slider_custom_draw(UI_Context* ctx, uint32_t box, Painter* p, void* user_data) {
    (void)box;
    const auto* d = static_cast<const Gradient_Slider_Draw_Data*>(user_data);
    // The data is null when the frame allocation in `gradient_slider` failed. An empty ramp also
    // draws nothing, not even the border.
    if (!d || d->count < 1 || d->stops.size() < (size_t)d->count) return;
    // Whole-pixel edges let neighbouring spans meet without gaps or overlaps.
    const float x = std::round(p->rect[0]), y = std::round(p->rect[1]), w = std::round(p->rect[2]);
    if (w <= 0) return;
    const Color_Ramp_Stop* s = d->stops.data();
    const int32_t n = d->count;
    const float H = 22;
    auto span = [&](float x0, float x1, const float* a, const float* b) {
        // Stops that round to the same pixel give an empty span, which is skipped.
        if (x1 - x0 > 0) painter_draw_checkerboard_gradient_span(p, x0, y, x1 - x0, H, a, b, 0);
    };
    const auto mode = static_cast<Color_Ramp_Interpolation>(d->interpolation);
    if (mode == Color_Ramp_Interpolation::Ease || mode == Color_Ramp_Interpolation::Cardinal ||
        mode == Color_Ramp_Interpolation::B_Spline) {
        // A span can only blend linearly between two colours, so the curved modes are approximated
        // by 64 slices, sampled at both ends through the evaluator. A slice ends at the same
        // rounded x where the next begins: at x = 0 and w = 160 the first ones cover 0..3 and
        // 3..5. The last is pinned to the right edge.
        for (int i = 0; i < 64; ++i) {
            const float x0 = std::round(x + w * (float)i / 64);
            const float x1 = i == 63 ? x + w : std::round(x + w * (float)(i + 1) / 64);
            const auto a = color_ramp_evaluate(s, n, (int32_t)d->interpolation, (float)i / 64);
            const auto b = color_ramp_evaluate(s, n, (int32_t)d->interpolation, (float)(i + 1) / 64);
            span(x0, x1, a.data(), b.data());
        }
    } else {
        // Unknown modes are drawn as constant, matching the default case of `color_ramp_evaluate`.
        const bool constant = mode != Color_Ramp_Interpolation::Linear;
        // The parts outside the first and last stops take the end colours. A first stop at 0.25 on
        // a 200-pixel bar gets 50 flat pixels before it.
        if (s[0].position > 0) span(x, std::round(x + w * s[0].position), s[0].color, s[0].color);
        for (int32_t i = 0; i + 1 < n; ++i)
            span(std::round(x + w * s[i].position), std::round(x + w * s[i + 1].position), s[i].color,
                 constant ? s[i].color : s[i + 1].color);
        if (s[n - 1].position < 1) span(std::round(x + w * s[n - 1].position), x + w, s[n - 1].color, s[n - 1].color);
    }
    const UI_Theme& th = ctx->theme;
    painter_draw_rect(p, x, y, w, H, 0, rgba8(th.border), 2, 1);
    const int32_t sel = std::clamp(d->selected, 0, n - 1);
    for (int32_t i = 0; i < n; ++i) {
        const float px = x + w * s[i].position;
        // The 10-pixel marker is kept inside the track so that end stops are not cut off. On
        // tracks no wider than the marker the clamp is left out, as its limits would cross.
        const float cx = w > 10 ? std::clamp(px, x + 5, x + w - 5) : px;
        const bool selected = i == sel;
        const uint32_t mc = selected ? 0xFFFFFFFFu : rgba8(th.border);
        // The frame is drawn as a filled rectangle with the colour swatch on top, inset by g. The
        // selected stop gets a thicker white frame, leaving a swatch of 6 by 8 instead of 8 by 10.
        const float g = selected ? 2.0f : 1.0f;
        painter_draw_rect(p, cx - 5, y + 24, 10, 12, mc, 0, 2, 0);
        // The small tick stays at the stop's true position, bar a few pixels at the ends, so it
        // shows where the stop is when the marker was pushed inwards. The inner max keeps the
        // clamp limits ordered on very narrow tracks.
        painter_draw_rect(p, std::clamp(px - 2, x, std::max(x + w - 4, x)), y + 21, 4, 4, mc, 0, 1, 0);
        // The swatch is drawn opaque so that a stop with low alpha still shows its colour.
        float c[4] = {s[i].color[0], s[i].color[1], s[i].color[2], 1};
        painter_draw_rect(p, cx - 5 + g, y + 24 + g, std::max(10 - 2 * g, 1.0f), std::max(12 - 2 * g, 1.0f), rgba8(c), 0,
                          1, 0);
    }
}

// Tangents and primitives of the first min(count, 16) points.
static void _draw_curve(Painter* p, std::span<const Curve_Point> pts, uint32_t stroke, uint32_t fill, float X, float Y,
                        float W, float H, float stroke_width) {
    const size_t n = std::min(pts.size(), (size_t)CURVE_MAX_POINTS);
    // Zeroed first because `compute_curve_tangents` leaves entries of unknown modes alone; they
    // then draw with a level tangent.
    float tangents[CURVE_MAX_POINTS] = {};
    compute_curve_tangents(pts.first(n), std::span<float>(tangents, CURVE_MAX_POINTS));
    _draw_hermite_lut_curve_1d(p, pts.data(), (int32_t)n, tangents, stroke, fill, X, Y, W, H, stroke_width);
}

void _curve_editor_custom_draw(UI_Context* ctx, uint32_t box, Painter* p, void* user_data) {
    (void)box;
    const auto* d = static_cast<const Curve_Editor_Draw_Data*>(user_data);
    if (!d || d->count <= 0 || d->points.size() < (size_t)d->count) return;
    // The curve uses the content area inside the padding, while the background below fills the
    // whole box. Point markers at the edges therefore have room and are not clipped.
    const float X = p->content_origin[0], Y = p->content_origin[1], W = p->content_size[0], H = p->content_size[1];
    if (W <= 1 || H <= 1) return;
    const UI_Theme& th = ctx->theme;
    painter_draw_rect(p, p->rect[0], p->rect[1], p->rect[2], p->rect[3], pack_rgba8(22, 23, 27, 255), rgba8(th.border),
                      4, 1);
    for (const float k : {0.25f, 0.5f, 0.75f}) {
        painter_draw_line(p, X, Y + H * k, X + W, Y + H * k, pack_rgba8(255, 255, 255, 16), 1);
        painter_draw_line(p, X + W * k, Y, X + W * k, Y + H, pack_rgba8(255, 255, 255, 16), 1);
    }
    // The diagonal is the identity curve y = x, a reference for how far the curve departs from it.
    painter_draw_line(p, X, Y + H, X + W, Y, pack_rgba8(255, 255, 255, 28), 1);
    // Overlays go first so that the edited curve lies above them. They are thinner and have no
    // fill, and one with fewer than two points is skipped.
    for (const Curve_Overlay& o : d->overlays)
        if (o.points.size() > 1) _draw_curve(p, o.points, o.color, 0, X, Y, W, H, 1.25f);
    const std::span<const Curve_Point> pts = d->points.first((size_t)std::min(d->count, CURVE_MAX_POINTS));
    _draw_curve(p, pts, d->color, with_alpha(d->color, 28), X, Y, W, H, 1.75f);
    // count is above zero here, so there is at least one point and the clamp limits are valid.
    const int32_t sel = std::clamp(d->selected, 0, (int32_t)pts.size() - 1);
    for (size_t i = 0; i < pts.size(); ++i) {
        const float px = X + W * pts[i].x, py = Y + H * (1 - pts[i].y);
        if ((int32_t)i == sel) {
            painter_draw_rect(p, px - 4.5f, py - 4.5f, 9, 9, rgba8(th.accent_2), 0, 1, 0);
            painter_draw_rect(p, px - 2.5f, py - 2.5f, 5, 5, 0xFFFFFFFFu, 0, 1, 0);
        } else {
            painter_draw_rect(p, px - 3.5f, py - 3.5f, 7, 7, pack_rgba8(220, 220, 220, 230), 0, 1, 0);
            painter_draw_rect(p, px - 2, py - 2, 4, 4, pack_rgba8(35, 36, 42, 255), 0, 1, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// [RAMP]

static float _stop_key(const Color_Ramp_Stop& s) { return s.position; }

// Inserts a stop at `q` coloured by the ramp there; returns its index.
static int32_t _ramp_insert(Color_Ramp_Stop* s, int32_t* n, int32_t interp, float q) {
    // The caller must have checked for a free slot.
    q = std::clamp(q, 0.0f, 1.0f);
    Color_Ramp_Stop stop;
    stop.position = q;
    // The colour is read before the array changes. In Linear mode the ramp therefore looks the
    // same after the insertion; the cubic modes can shift, since they also depend on the
    // neighbouring stops.
    const auto c = color_ramp_evaluate(s, *n, interp, q);
    std::copy(c.begin(), c.end(), stop.color);
    const int32_t at = _insertion_index(s, *n, q, _stop_key);
    _insert_at(s, n, at, stop);
    return at;
}

static void _ramp_remove(Color_Ramp_Stop* s, int32_t* n, int32_t* sel) {
    // Callers ask for at least two stops first, so the selection never drops to -1. It passes to
    // the stop that moved into the gap, or to the new last one: removing index 2 of 3 selects 1.
    _remove_at(s, n, *sel);
    *sel = std::min(*sel, *n - 1);
}

static UI_Size _sized(UI_Size_Kind kind, float value, float min) { return UI_Size{kind, value, min, 0, 0}; }

bool gradient_slider(UI_Context* ctx, std::string_view label, std::span<Color_Ramp_Stop, COLOR_RAMP_MAX_STOPS> stops,
                     int32_t* count, int32_t* interpolation, int32_t* selected_stop, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/gradient_slider] UI Context is required.");
    LMK_ASSERT(count && interpolation && selected_stop, "[ui/gradient_slider] Ramp pointers are required.");
    Color_Ramp_Stop* s = stops.data();
    // The function works on local copies of the count and selection and writes them back at the
    // end, while stops are edited in place. A count outside the array's range is corrected and
    // reported as a change.
    int32_t n = std::clamp(*count, 0, COLOR_RAMP_MAX_STOPS);
    bool changed = n != *count;
    // The inner max keeps the clamp limits valid for an empty ramp, where the selection is 0 and
    // no stop is read through it.
    int32_t sel = std::clamp(*selected_stop, 0, std::max(n - 1, 0));
    // The mode before this frame's dropdown. The add button uses it, while the track below reads
    // *interpolation again and so follows a new choice at once.
    const int32_t interp = *interpolation;

    column_begin(ctx, label, fill(), UI_Size{}, 0, 0, 0, 4, 0, 0, 0, 0, loc);

    // Toolbar.
    {
        const Grid_Track tracks[5] = {{Grid_Track_Kind::Fixed, 20, 0},
                                      {Grid_Track_Kind::Fixed, 20, 0},
                                      {Grid_Track_Kind::Pixels, 30, 22},
                                      {Grid_Track_Kind::Pixels, 30, 22},
                                      {Grid_Track_Kind::Fill, 1, 48}};
        // The bar grows with the theme's rows (a zoomed card) so that the
        // interpolation dropdown keeps its text inside.
        const float bar = std::max(ctx->theme.property_row_height, 22.0f), bh = bar - 2;
        row_template_begin(ctx, "##ramp_toolbar", tracks, 5, fill(), fixed(bar), 3, loc);
        // The button call stands before the capacity test because it also draws the button. In the
        // other order a full ramp would lose it and shift the later cells of the grid.
        if (button(ctx, "+##ramp_add", fill(), fixed(bh), -1, loc) && n <= COLOR_RAMP_MAX_STOPS - 1) {
            float q = 0.5f;
            // The new stop goes halfway to the next one, or halfway to 1 after the last: 0.2 and
            // 0.6 give 0.4, and a last stop at 0.5 gives 0.75. With fewer than two stops it goes
            // to 0.5.
            if (n >= 2) q = 0.5f * (s[sel].position + (sel == n - 1 ? 1.0f : s[sel + 1].position));
            sel = _ramp_insert(s, &n, interp, q);
            changed = true;
        }
        if (button(ctx, "-##ramp_del", fill(), fixed(bh), -1, loc) && n > 1) {
            _ramp_remove(s, &n, &sel);
            changed = true;
        }
        if (button(ctx, "Flip##ramp_flip", fill(), fixed(bh), -1, loc)) {
            // Mirroring turns the order around, so the array is reversed to be ascending again.
            // The selection is mirrored too and stays on the same stop: index 1 of 4 becomes 2.
            for (int32_t i = 0; i < n; ++i) s[i].position = std::clamp(1 - s[i].position, 0.0f, 1.0f);
            std::reverse(s, s + n);
            sel = n > 0 ? (n - 1) - sel : 0;
            changed = true;
        }
        if (button(ctx, "Dist##ramp_dist", fill(), fixed(bh), -1, loc) && n >= 1) {
            // Spreads the stops evenly, five of them to 0, 0.25, 0.5, 0.75 and 1. Their order does
            // not change, so the selection stays valid.
            for (int32_t i = 0; i < n; ++i) s[i].position = n > 1 ? (float)i / (float)(n - 1) : 0.5f;
            changed = true;
        }
        // A mode outside 0..4 is shown as Constant, which is how it evaluates. The stored value
        // stays as it is until the user picks an entry.
        int choice = interp >= 0 && interp <= 4 ? interp : (int)Color_Ramp_Interpolation::Constant;
        if (dropdown(ctx, "##ramp_interp", COLOR_RAMP_INTERPOLATION_NAMES, 5, &choice,
                     _sized(UI_Size_Kind::Fill, 1, 44), false, loc)) {
            *interpolation = std::clamp(choice, 0, 4);
            changed = true;
        }
        box_end(ctx, loc);
    }

    // Track: the gradient bar with the stop markers hanging below it.
    const uint32_t track = box_begin(ctx, "##ramp_track_box", Clickable | Clip_Content | Hoverable, loc);
    ctx->boxes[track].size[0] = fill();
    // The height holds the 22-point bar plus the markers, which reach from 24 to 36 below its top.
    ctx->boxes[track].size[1] = fixed(38);
    UI_Signal sig = signal_from_box(ctx, track, UI_Cursor_Kind::Pointing_Hand);
    {
        Sub_Handle handles[COLOR_RAMP_MAX_STOPS];
        // Handles are rebuilt from the current stops after the toolbar has run, so they match any
        // stop just added, removed or flipped. Each is a vertical line through the full height,
        // which makes both the bar and the marker grabbable.
        for (int32_t i = 0; i < n; ++i)
            handles[i] = _edit_handle(i, Sub_Handle_Kind::Rect, s[i].position, 0, s[i].position, 1,
                                      UI_Cursor_Kind::Resize_Left_Right);
        resolve_sub_handles(ctx, &sig, handles, n);
    }
    if (sig.flags & (Hovered | Dragging)) ctx->cursor = UI_Cursor_Kind::Resize_Left_Right;
    if (sig.flags & Pressed) {
        // Grabbing an existing stop takes precedence over creating one, so a press close to a stop
        // adds no duplicate.
        if (sig.active_sub_handle >= 0 && sig.active_sub_handle < n) {
            sel = sig.active_sub_handle;
        } else if (sig.norm_mouse[1] <= RAMP_BAR_FRACTION && n <= COLOR_RAMP_MAX_STOPS - 1) {
            sel = _ramp_insert(s, &n, *interpolation, sig.norm_mouse_clamped[0]);
            // Makes the new stop the active handle and starts a drag on it, so the block below
            // runs in this same frame and the user can place the stop with a single press.
            _follow_sub_handle(ctx, &sig, sel);
            sig.flags |= Dragging;
            changed = true;
        }
    }
    if ((sig.flags & Dragging) && n > 0) {
        // The stop count can have shrunk since the drag began, so the active index is limited to
        // the last stop. Without an active handle the selected stop is dragged.
        int32_t i = sig.active_sub_handle >= 0 ? std::min(sig.active_sub_handle, n - 1) : sel;
        float target = sig.norm_mouse_clamped[0];
        // Shift snaps to steps of 0.05: 0.37 is 7.4 steps, rounds to 7 and becomes 0.35.
        if (ctx->modifiers & Mod_Shift) target = _snap_005(target);
        // The tolerance keeps a drag held still from reporting a change every frame.
        if (std::fabs(s[i].position - target) > 1e-6f) {
            s[i].position = target;
            changed = true;
        }
        bool swapped = false;
        // Sorting right after the move keeps the ascending order that the evaluator, the insertion
        // and the drawing rely on.
        i = _move_into_order(s, n, i, _stop_key, &swapped);
        if (swapped) {
            _follow_sub_handle(ctx, &sig, i);
            changed = true;
        }
        sel = i;
    }
    // Removes the selected stop. The last remaining one stays, so neither this nor the delete keys
    // can empty a ramp.
    if ((sig.flags & Right_Pressed) && n > 1) {
        _ramp_remove(s, &n, &sel);
        changed = true;
    }
    for (int k = _removal_keys(ctx, sig); k > 0 && n > 1; --k) {
        _ramp_remove(s, &n, &sel);
        changed = true;
    }
    if (Gradient_Slider_Draw_Data* d = frame_new<Gradient_Slider_Draw_Data>()) {
        // The draw callback gets its own copy of the stops in frame memory, so it does not depend
        // on the caller's array.
        d->stops = frame_copy(std::span<const Color_Ramp_Stop>(s, (size_t)n));
        d->count = n;
        d->selected = n > 0 ? std::clamp(sel, 0, n - 1) : 0;
        d->interpolation = (uint32_t)*interpolation;
        box_equip_custom_draw(ctx, track, _gradient_slider_custom_draw, d);
    } else {
        // Without frame memory the callback is still attached, but with null data, on which it
        // returns at once.
        box_equip_custom_draw(ctx, track, _gradient_slider_custom_draw, nullptr);
    }
    box_end(ctx, loc);

    // Inspector row of the selected stop.
    if (n > 0) {
        const Grid_Track tracks[3] = {
            {Grid_Track_Kind::Auto, 0, 36}, {Grid_Track_Kind::Fill, 1, 48}, {Grid_Track_Kind::Fixed, 26, 0}};
        row_template_begin(ctx, "##ramp_inspector_row", tracks, 3, fill(), fixed(24), 6, loc);
        char buf[48];
        const int len = snprintf(buf, sizeof buf, "Stop %d###ramp_stop", sel + 1);
        float tc[4];
        put(tc, ctx->theme.text_secondary);
        // snprintf returns the length it wanted to write, or a negative number on error. The clamp
        // keeps the view inside the buffer in both cases.
        ui::label(ctx, std::string_view(buf, (size_t)std::clamp(len, 0, (int)sizeof buf - 1)), {}, {}, 0, tc, loc);
        if (_drag_scalar(ctx, "Pos##ramp_pos", &s[sel].position, "%.3f", _sized(UI_Size_Kind::Fill, 1, 48), 1, 0.005f,
                         0, 1, 0, std::nullopt, false, 0, loc)) {
            bool swapped = false;
            // The new position may have passed a neighbour. Sorting here also updates the
            // selection before the colour button below, which must edit the same stop.
            sel = _move_into_order(s, n, sel, _stop_key, &swapped);
            changed = true;
        }
        // Keeps the row's index so that the button's box can be found as its last child after the
        // call.
        const uint32_t row = ctx->current_box;
        if (color_button(ctx, "##ramp_col", s[sel].color, true, 0, loc)) changed = true;
        // The 26-point cell is a plain swatch: its hex text would not fit.
        const uint32_t button_row = ctx->boxes[row].last_child;
        // The text belongs to the first child of the button's box. Both links are tested because
        // either may be absent.
        if (button_row != UI_NONE && ctx->boxes[button_row].first_child != UI_NONE)
            ctx->boxes[ctx->boxes[button_row].first_child].text = {};
        box_end(ctx, loc);
    }
    box_end(ctx, loc);  // column
    *selected_stop = sel;
    *count = n;
    // True means that something was edited or a count was corrected, not that the values differ:
    // Flip on a symmetric ramp also returns true.
    return changed;
}

// ---------------------------------------------------------------------------
// [CURVE]

static float _point_key(const Curve_Point& p) { return p.x; }

// Replaces the whole curve, so earlier modes and tangents are lost and every point becomes Auto.
// The list must fit the array; the presets use two or four points.
static void _set_points(Curve_Point* pts, int32_t* n, std::initializer_list<std::pair<float, float>> xy) {
    int32_t i = 0;
    for (const auto& [x, y] : xy) pts[i++] = Curve_Point{x, y, 0, (uint8_t)Curve_Point_Mode::Auto};
    *n = i;
}

bool curve_editor(UI_Context* ctx, std::span<Curve_Point, CURVE_MAX_POINTS> points, int32_t* count, uint32_t color,
                  std::span<const Curve_Overlay> overlays, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/curve_editor] UI Context is required.");
    LMK_ASSERT(count != nullptr, "[ui/curve_editor] Count pointer is required.");
    Curve_Point* pts = points.data();
    int32_t n = std::clamp(*count, 0, CURVE_MAX_POINTS);
    bool changed = n != *count;

    const uint32_t canvas = box_begin(ctx, "##curve_canvas", Clickable | Clip_Content | Hoverable, loc);
    {
        UI_Box& b = ctx->boxes[canvas];
        b.size[0] = fill();
        b.size[1] = fixed(150);
        pad(b, 6, 6, 6, 6);
    }
    // The selected point is kept between frames in state tied to the canvas box's id, so editors
    // in different id scopes have separate selections.
    Curve_Editor_State* st = state_get<Curve_Editor_State>(ctx, ctx->boxes[canvas].id);
    // The stored selection can date from when the curve had more points, so it is limited to the
    // current range, or to 0 for an empty curve.
    int32_t sel = (int32_t)std::clamp<int64_t>(st->selected_pt, 0, std::max(n - 1, 0));
    UI_Signal sig = signal_from_box(ctx, canvas, UI_Cursor_Kind::Pointing_Hand);
    {
        Sub_Handle handles[CURVE_MAX_POINTS];
        for (int32_t i = 0; i < n; ++i)
            handles[i] = _edit_handle(i, Sub_Handle_Kind::Point, pts[i].x, 1 - pts[i].y, 0, 0,
                                      UI_Cursor_Kind::Pointing_Hand);
        resolve_sub_handles(ctx, &sig, handles, n);
    }
    if (sig.flags & (Hovered | Dragging)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
    if (sig.flags & Pressed) {
        if (sig.active_sub_handle >= 0 && sig.active_sub_handle < n) {
            sel = sig.active_sub_handle;
        } else if (n <= CURVE_MAX_POINTS - 1) {
            const Curve_Point p{sig.norm_mouse_clamped[0], 1 - sig.norm_mouse_clamped[1], 0,
                                (uint8_t)Curve_Point_Mode::Auto};
            sel = _insertion_index(pts, n, p.x, _point_key);
            _insert_at(pts, &n, sel, p);
            // As in the ramp, the new point becomes the active handle and is dragged from this
            // frame on.
            _follow_sub_handle(ctx, &sig, sel);
            sig.flags |= Dragging;
            changed = true;
        }
    }
    if ((sig.flags & Dragging) && n > 0) {
        int32_t i = sig.active_sub_handle >= 0 ? std::min(sig.active_sub_handle, n - 1) : sel;
        float tx = sig.norm_mouse_clamped[0], ty = 1 - sig.norm_mouse_clamped[1];
        // Shift snaps both axes to the 0.05 grid, so 0.37 becomes 0.35.
        if (ctx->modifiers & Mod_Shift) tx = _snap_005(tx), ty = _snap_005(ty);
        if (std::fabs(pts[i].x - tx) > 1e-6f || std::fabs(pts[i].y - ty) > 1e-6f) {
            pts[i].x = tx, pts[i].y = ty;
            changed = true;
        }
        bool swapped = false;
        // Dragging a point past a neighbour swaps the two, which keeps x ascending. End points are
        // not pinned to 0 and 1; the drawing extends the curve level beyond them.
        i = _move_into_order(pts, n, i, _point_key, &swapped);
        if (swapped) {
            _follow_sub_handle(ctx, &sig, i);
            changed = true;
        }
        sel = i;
    }
    auto remove_selected = [&] {
        _remove_at(pts, &n, sel);
        // Valid because both callers require three points beforehand, so n - 1 is at least 1 here.
        sel = std::min(sel, n - 1);
        changed = true;
    };
    // At least two points are kept, so removal cannot reduce a curve to a single point.
    if ((sig.flags & Right_Pressed) && n >= 3) remove_selected();
    for (int k = _removal_keys(ctx, sig); k > 0 && n >= 3; --k) remove_selected();
    // Must come before the toolbar: the preset buttons write the stored selection directly and the
    // mode buttons read it.
    st->selected_pt = sel;

    if (Curve_Editor_Draw_Data* d = frame_new<Curve_Editor_Draw_Data>()) {
        d->points = frame_copy(std::span<const Curve_Point>(pts, (size_t)n));
        d->count = n;
        d->selected = n > 0 ? std::clamp(sel, 0, n - 1) : 0;
        d->color = color;
        d->overlays = frame_copy(overlays);
        // Copying the overlay list copies spans that still refer to the caller's points, so each
        // set of points is copied as well. At most 16 are taken, the number the drawing uses.
        for (Curve_Overlay& o : d->overlays) o.points = frame_copy(o.points.first(std::min(o.points.size(), (size_t)16)));
        box_equip_custom_draw(ctx, canvas, _curve_editor_custom_draw, d);
    } else {
        box_equip_custom_draw(ctx, canvas, _curve_editor_custom_draw, nullptr);
    }
    box_end(ctx, loc);

    // One track per cell, in order: three presets, the spacer that takes the remaining width, and
    // the two mode buttons. Adding a button means adding a track.
    const Grid_Track tracks[6] = {{Grid_Track_Kind::Pixels, 30, 22}, {Grid_Track_Kind::Pixels, 22, 18},
                                  {Grid_Track_Kind::Pixels, 30, 22}, {Grid_Track_Kind::Fill, 1, 2},
                                  {Grid_Track_Kind::Pixels, 36, 26}, {Grid_Track_Kind::Pixels, 34, 24}};
    row_template_begin(ctx, "##curve_toolbar", tracks, 6, fill(), fixed(22), 3, loc);
    if (button(ctx, "Lin##curve_lin", fill(), fixed(20), -1, loc)) {
        _set_points(pts, &n, {{0, 0}, {1, 1}});
        st->selected_pt = 0;
        changed = true;
    }
    if (button(ctx, "S##curve_s", fill(), fixed(20), -1, loc)) {
        // An S curve symmetric about (0.5, 0.5): 0.25 drops to 0.15 and 0.75 rises to 0.85. The
        // first inner point is selected, ready for adjustment.
        _set_points(pts, &n, {{0, 0}, {0.25f, 0.15f}, {0.75f, 0.85f}, {1, 1}});
        st->selected_pt = 1;
        changed = true;
    }
    if (button(ctx, "Inv##curve_inv", fill(), fixed(20), -1, loc)) {
        _set_points(pts, &n, {{0, 1}, {1, 0}});
        st->selected_pt = 0;
        changed = true;
    }
    {
        // Takes up the flexible track, which pushes the mode buttons to the right edge.
        const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
        ctx->boxes[sp].size[0] = ctx->boxes[sp].size[1] = fill();
        box_end(ctx, loc);
    }
    const struct {
        std::string_view label;
        Curve_Point_Mode mode;
    } modes[2] = {{"Auto##curve_mode_auto", Curve_Point_Mode::Auto}, {"Vec##curve_mode_vec", Curve_Point_Mode::Vector}};
    for (const auto& m : modes)
        if (button(ctx, m.label, fill(), fixed(20), -1, loc) && n >= 1) {
            // Reads the stored selection again, since a preset may have changed both it and n
            // above. The test n >= 1 keeps the clamp limits valid.
            pts[std::clamp<int64_t>(st->selected_pt, 0, n - 1)].mode = (uint8_t)m.mode;
            changed = true;
        }
    box_end(ctx, loc);
    *count = n;
    return changed;
}

bool rgb_curve_editor(UI_Context* ctx, std::string_view label, Curve_Point (*channels)[CURVE_MAX_POINTS],
                      int32_t* counts, int32_t* active_channel, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/rgb_curve_editor] UI Context is required.");
    LMK_ASSERT(channels && counts && active_channel, "[ui/rgb_curve_editor] Curve pointers are required.");
    const UI_Theme& th = ctx->theme;
    int32_t active = std::clamp(*active_channel, 0, 3);
    // The tab highlight uses the channel from the start of the frame, so all four tabs agree even
    // if one of them is clicked halfway through the loop. The canvas below already uses the new
    // channel.
    const int32_t shown_active = active;
    bool changed = false;
    column_begin(ctx, label, fill(), UI_Size{}, 0, 0, 0, 4, 0, 0, 0, 0, loc);
    const Grid_Track tracks[6] = {{Grid_Track_Kind::Pixels, 28, 20}, {Grid_Track_Kind::Pixels, 28, 20},
                                  {Grid_Track_Kind::Pixels, 28, 20}, {Grid_Track_Kind::Pixels, 28, 20},
                                  {Grid_Track_Kind::Fill, 1, 2},     {Grid_Track_Kind::Pixels, 48, 34}};
    row_template_begin(ctx, "##rgb_tabs_row", tracks, 6, fill(), fixed(22), 3, loc);
    for (int32_t ch = 0; ch < 4; ++ch) {
        char buf[32];
        // The channel number in the label keeps the ids of the tabs apart; the visible text is set
        // separately below.
        const int len = snprintf(buf, sizeof buf, "%.*s##rgb_tab_%d", (int)RGB_CURVE_TAB_TEXT[ch].size(),
                                 RGB_CURVE_TAB_TEXT[ch].data(), ch);
        const uint32_t tab = box_begin(ctx, std::string_view(buf, (size_t)std::clamp(len, 0, (int)sizeof buf - 1)),
                                       Clickable | Draw_Background | Draw_Border | Draw_Text, loc);
        box_set_text(ctx, tab, RGB_CURVE_TAB_TEXT[ch]);
        {
            UI_Box& b = ctx->boxes[tab];
            b.size[0] = fill();
            b.size[1] = fixed(20);
            radius_all(b, 3);
            pad(b, 2, 2, 2, 2);
            b.border_width = 1;
            b.text_align = 1;
        }
        const UI_Signal s = signal_from_box(ctx, tab, UI_Cursor_Kind::Pointing_Hand);
        if (hovered(s)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
        if (clicked(s)) active = ch;
        UI_Box& b = ctx->boxes[tab];
        const float* tc = RGB_CURVE_TAB_COLOR[ch];
        if (ch == shown_active) {
            put(b.bg_color, tc[0], tc[1], tc[2], 0.85f);
            put(b.border_color, 1, 1, 1, 0.8f);
            // The last tab gets white text on its fill, the other three near-black.
            if (ch == 3)
                put(b.text_color, 1, 1, 1, 1);
            else
                put(b.text_color, 0.08f, 0.08f, 0.1f, 1);
        } else {
            put(b.bg_color, hovered(s) ? th.button_bg_hovered : th.button_bg);
            put(b.border_color, hovered(s) ? th.button_border_hovered : th.button_border);
            put(b.text_color, tc);
        }
        box_end(ctx, loc);
    }
    {
        const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
        ctx->boxes[sp].size[0] = ctx->boxes[sp].size[1] = fill();
        box_end(ctx, loc);
    }
    if (button(ctx, "Reset##rgb_reset", fill(), fixed(20), -1, loc)) {
        // Resets the active channel alone, including one whose tab was clicked in this same frame.
        _set_points(channels[active], &counts[active], {{0, 0}, {1, 1}});
        changed = true;
    }
    box_end(ctx, loc);  // tabs

    // Four channels less the active one leave at most three overlays.
    Curve_Overlay overlays[3];
    int32_t overlay_count = 0;
    for (int32_t ch = 0; ch < 4; ++ch) {
        if (ch == active) continue;
        // The caller's counts are not corrected for inactive channels, so the range is limited
        // here before the points are read.
        const size_t n = (size_t)std::clamp(counts[ch], 0, CURVE_MAX_POINTS);
        overlays[overlay_count++] =
            Curve_Overlay{frame_copy(std::span<const Curve_Point>(channels[ch], n)), with_alpha(RGB_CURVE_COLOR[ch], 70)};
    }
    // A channel without points shows no canvas, so no point can be added by clicking. Reset ran
    // before this test and brings the canvas back in the same frame.
    if (counts[active] >= 1) {
        char buf[32];
        // The channel number in the id gives each channel its own canvas id, and with it its own
        // selected point in `curve_editor`.
        const int len = snprintf(buf, sizeof buf, "##rgb_canvas_%d", active);
        column_begin(ctx, std::string_view(buf, (size_t)std::clamp(len, 0, (int)sizeof buf - 1)), fill(), UI_Size{}, 0,
                     0, 0, 4, 0, 0, 0, 0, loc);
        // The overlay array lives on this function's stack. That is enough, because `curve_editor`
        // copies it into frame memory for the later draw.
        if (curve_editor(ctx, std::span<Curve_Point, CURVE_MAX_POINTS>(channels[active], CURVE_MAX_POINTS),
                         &counts[active], RGB_CURVE_COLOR[active],
                         std::span<const Curve_Overlay>(overlays, (size_t)overlay_count), loc))
            changed = true;
        box_end(ctx, loc);
    }
    box_end(ctx, loc);  // column
    *active_channel = active;
    // Switching tabs updates *active_channel but does not count as a change, since no curve was
    // edited.
    return changed;
}

}  // namespace ui
