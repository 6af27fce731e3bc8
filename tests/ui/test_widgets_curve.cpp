// Curve and ramp widgets: ramp evaluation, curve tangents, the primitives
// they draw, and scripted edits through the toolbar, presses, drags and keys.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "test_util.h"
#include "ui/painter.h"
#include "ui/ui_internal.h"
#include "ui/widgets.h"
#include "ui/widgets_curve.h"

using namespace ui;
using namespace ui_test;

namespace {

using RGBA = std::array<float, 4>;
// Interpolation codes as the ramp functions take them. The tests also pass 7, 9 and 12, which lie
// outside this set and are expected to act as CONSTANT.
constexpr int32_t LINEAR = 0, CONSTANT = 1, EASE = 2, CARDINAL = 3, BSPLINE = 4;

Color_Ramp_Stop stop(float p, RGBA c) { return Color_Ramp_Stop{p, {c[0], c[1], c[2], c[3]}}; }

const RGBA RED{1, 0, 0, 1}, GREEN{0, 1, 0, 1}, BLUE{0, 0, 1, 1}, BLACK{0, 0, 0, 1}, WHITE{1, 1, 1, 1};

// ---------------------------------------------------------------------------
// Evaluation

TEST(RampEvaluate, Table) {
    // Worked rows: "linear middle" is (0.5 - 0.2) / (0.8 - 0.2) = 0.5, so half red and half blue.
    // "ease quarter" is 3t² - 2t³ at t = 0.25, 0.1875 - 0.03125 = 0.15625. "past a shared
    // position" is 0.0001 into a span of 0.5, so 0.0002 of white over green. In "all below zero" t
    // lies past both stops, yet the first colour is expected. The spline modes clamp a channel of
    // 2 to 1, while linear and ease let it through.
    const struct Case {
        const char* what;
        std::vector<Color_Ramp_Stop> stops;
        int32_t interp;
        float t;
        RGBA want;
    } cases[] = {
        {"no stops", {}, LINEAR, 0.5f, BLACK},
        {"one stop below", {stop(0.3f, RED)}, LINEAR, 0.0f, RED},
        {"one stop above", {stop(0.3f, RED)}, CARDINAL, 0.9f, RED},
        {"below the first", {stop(0.2f, RED), stop(0.8f, BLUE)}, LINEAR, 0.1f, RED},
        {"above the last", {stop(0.2f, RED), stop(0.8f, BLUE)}, LINEAR, 0.95f, BLUE},
        {"all below zero", {stop(-0.5f, RED), stop(-0.2f, BLUE)}, LINEAR, 0.0f, RED},
        {"linear middle", {stop(0.2f, RED), stop(0.8f, BLUE)}, LINEAR, 0.5f, {0.5f, 0, 0.5f, 1}},
        {"ease quarter", {stop(0, BLACK), stop(1, WHITE)}, EASE, 0.25f, {0.15625f, 0.15625f, 0.15625f, 1}},
        {"constant", {stop(0, RED), stop(1, BLUE)}, CONSTANT, 0.9f, RED},
        {"unknown mode acts as constant", {stop(0, RED), stop(1, BLUE)}, 9, 0.9f, RED},
        {"shared position gives the first", {stop(0, BLACK), stop(0.5f, RED), stop(0.5f, GREEN), stop(1, WHITE)},
         LINEAR, 0.5f, RED},
        {"past a shared position", {stop(0, BLACK), stop(0.5f, RED), stop(0.5f, GREEN), stop(1, WHITE)}, LINEAR,
         0.5001f, {0.0002f, 1, 0.0002f, 1}},
        {"stops under 1e-6 apart switch", {stop(0, BLACK), stop(0.5f, RED), stop(0.5000005f, GREEN), stop(1, WHITE)},
         LINEAR, 0.5000003f, RED},
        {"alpha interpolated", {stop(0, {1, 1, 1, 0}), stop(1, WHITE)}, LINEAR, 0.5f, {1, 1, 1, 0.5f}},
        // 0, 1, 1, 0 over four stops: Catmull-Rom reaches 1.125 mid-way.
        {"cardinal clamped",
         {stop(0, BLACK), stop(1 / 3.0f, WHITE), stop(2 / 3.0f, WHITE), stop(1, BLACK)}, CARDINAL, 0.5f, WHITE},
        {"b-spline clamped", {stop(0, {2, 2, 2, 1}), stop(1, {2, 2, 2, 1})}, BSPLINE, 0.5f, WHITE},
        {"linear above one", {stop(0, {2, 2, 2, 1}), stop(1, {2, 2, 2, 1})}, LINEAR, 0.5f, {2, 2, 2, 1}},
        {"ease above one", {stop(0, {0, 0, 0, 1}), stop(1, {4, 0, 0, 1})}, EASE, 0.5f, {2, 0, 0, 1}},
    };
    // The first row passes a count of 0, for which the vector's data() may be null, so evaluation
    // has to decide on the count before it reads a stop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RGBA got = color_ramp_evaluate(c.stops.data(), (int32_t)c.stops.size(), c.interp, c.t);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-3f) << k;
    }
}

// Builds a point with the mode stored as its byte. A byte that matches no mode, such as the 7 used
// further down, has to be written as a Curve_Point directly.
Curve_Point pt(float x, float y, Curve_Point_Mode m = Curve_Point_Mode::Auto, float tangent = 0) {
    return Curve_Point{x, y, tangent, (uint8_t)m};
}

// The buffer is as long as the point list, because compute_curve_tangents stops the program on a
// shorter one. It starts at zero, so a result of 0 cannot be told from an entry that was left
// unwritten; the unknown-mode check brings its own buffer for that reason.
std::vector<float> tangents_of(const std::vector<Curve_Point>& pts) {
    std::vector<float> t(pts.size(), 0.0f);
    compute_curve_tangents(pts, t);
    return t;
}

TEST(CurveTangents, MonotoneAutoVectorFreeAndLimiter) {
    using M = Curve_Point_Mode;
    // The S preset rises everywhere: every tangent is positive.
    for (float t : tangents_of({pt(0, 0), pt(0.25f, 0.15f), pt(0.75f, 0.85f), pt(1, 1)})) EXPECT_GT(t, 0);
    // A peak: the middle tangent is flat.
    EXPECT_EQ(tangents_of({pt(0, 0), pt(0.5f, 1), pt(1, 0)})[1], 0);
    // Two Vector points take the secant between them, whatever their neighbours.
    {
        // The secant between the two Vector points is (0.1 - 0.5) / (0.6 - 0.3), about -1.33. The
        // outer segments rise at about 1.67 and 2.25, so any blend with them would miss the
        // expected value clearly.
        const auto t = tangents_of({pt(0, 0), pt(0.3f, 0.5f, M::Vector), pt(0.6f, 0.1f, M::Vector), pt(1, 1)});
        EXPECT_NEAR(t[1], -0.4f / 0.3f, 1e-5f);
        EXPECT_NEAR(t[2], -0.4f / 0.3f, 1e-5f);
    }
    // Auto then Vector with a steep next segment: the limiter scales only the
    // Auto end (ratios 1 and 190 exceed the bound of 3).
    {
        // The secants are 0.05 / 0.5 = 0.1 and 0.95 / 0.05 = 19. The Vector point takes the
        // steeper next one, 19, which is 190 times the first segment's secant. The Auto end starts
        // at 0.1 and is scaled by 3 / sqrt(1 + 190²), which leaves about 0.0016.
        const auto t = tangents_of({pt(0, 0), pt(0.5f, 0.05f, M::Vector), pt(0.55f, 1)});
        const float d0 = 0.1f, d1 = 0.95f / 0.05f;
        EXPECT_NEAR(t[1], d1, 1e-3f);
        EXPECT_NEAR(t[0], d0 * 3 / std::sqrt(1 + (d1 / d0) * (d1 / d0)), 1e-6f);
    }
    // Free points keep their own tangents; the limiter leaves them alone.
    {
        // The secant here is 1, so the ratios are 5 and -2 and their length, about 5.4, is over
        // the bound of 3. A limiter that touched Free points would therefore change both values.
        const auto t = tangents_of({pt(0, 0, M::Free, 5), pt(1, 1, M::Free, -2)});
        EXPECT_EQ(t[0], 5);
        EXPECT_EQ(t[1], -2);
    }
    // An unknown mode leaves the caller's entry; one point is flat.
    {
        // The 42 has to be in the buffer before the call, so tangents_of cannot be used: it would
        // start from 0 and hide an entry that was overwritten with 0.
        std::vector<Curve_Point> pts = {pt(0, 0), Curve_Point{0.5f, 0.5f, 0, 7}, pt(1, 1)};
        std::vector<float> t = {0, 42, 0};
        compute_curve_tangents(pts, t);
        EXPECT_EQ(t[1], 42);
        EXPECT_EQ(tangents_of({pt(0.4f, 0.4f)})[0], 0);
    }
}

// Three points against two floats. The arrays carry their own lengths into the call, which is how
// the mismatch is noticed. EXPECT_DEATH matches the message on stderr, so changing the assertion's
// wording breaks this test too.
TEST(CurveTangentsDeathTest, ShortBufferStops) {
    const Curve_Point pts[3] = {pt(0, 0), pt(0.5f, 0.5f), pt(1, 1)};
    float t[2];
    EXPECT_DEATH(compute_curve_tangents(pts, t), "Tangents buffer is too small");
}

// ---------------------------------------------------------------------------
// Primitives

struct Paint {
    // Storage behind p.prims. The painter keeps a raw pointer to it, so the vector must not be
    // resized after construction. A copied Paint would still have its painter write into the
    // original's storage and count.
    std::vector<UI_Prim_GPU> prims = std::vector<UI_Prim_GPU>(512);
    // Advanced by the draw code through p.count. Entries at or past it are still default values
    // and mean nothing.
    uint32_t count = 0;
    Painter p;
    // Sets up a painter whose content area equals its rectangle, so expected positions follow from
    // x, y, w and h alone. The capacity of 512 is far above what these tests draw, which is at
    // most 64 spans and 10 rectangles in one Paint.
    explicit Paint(UI_Context* ctx, float x = 10, float y = 20, float w = 200, float h = 100) {
        p.ctx = ctx;
        p.rect[0] = x, p.rect[1] = y, p.rect[2] = w, p.rect[3] = h;
        p.content_origin[0] = x, p.content_origin[1] = y;
        p.content_size[0] = w, p.content_size[1] = h;
        p.prims = prims.data();
        p.count = &count;
        p.capacity = (uint32_t)prims.size();
    }
    // Copies the primitives of one kind and keeps their drawing order, so an index into the result
    // is the n-th primitive of that kind. The ramp checks rely on this to find a given marker's
    // rectangles.
    std::vector<UI_Prim_GPU> of(UI_Prim_Kind k) const {
        std::vector<UI_Prim_GPU> out;
        for (uint32_t i = 0; i < count; ++i)
            if (prims[i].kind == (uint8_t)k) out.push_back(prims[i]);
        return out;
    }
};

TEST(HermiteCurve, LeadInSegmentsAndTail) {
    Harness h;
    using M = Curve_Point_Mode;
    // The same rectangle as Paint's defaults. The four values differ, so a swapped axis or a
    // forgotten offset changes the expected numbers.
    const float X = 10, Y = 20, W = 200, H = 100;
    // One primitive per segment, one lead-in when the first x is above 0 and one tail when the
    // last x is below 1. A single point at 0.5 has no segment but both ends, so 2. The narrow
    // segment is 0.00005 * 200 = 0.01 units wide and is left out, so three segments become 2
    // primitives.
    const struct Case {
        const char* what;
        std::vector<Curve_Point> pts;
        size_t prims;
    } cases[] = {
        {"full width", {pt(0, 0), pt(1, 1)}, 1},
        {"lead-in and tail", {pt(0.3f, 0.4f), pt(0.6f, 0.7f)}, 3},
        {"narrow segment dropped", {pt(0, 0), pt(0.5f, 0.2f), pt(0.50005f, 0.9f), pt(1, 1)}, 2},
        {"one point", {pt(0.5f, 0.5f)}, 2},
        {"no points", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Paint paint(&h.ctx);
        std::vector<float> t(c.pts.size(), 0.0f);
        compute_curve_tangents(c.pts, t);
        // The count and the tangents are passed separately here, so t must hold one entry per
        // point. The empty case passes a count of 0 and must return without reading either array.
        _draw_hermite_lut_curve_1d(&paint.p, c.pts.data(), (int32_t)c.pts.size(), t.data(), 0xFFFFFFFF, 0x11223344,
                                   X, Y, W, H, 1.75f);
        EXPECT_EQ(paint.count, c.prims);
        for (uint32_t i = 0; i < paint.count; ++i) EXPECT_EQ(paint.prims[i].kind, (uint8_t)UI_Prim_Kind::LUT_Curve_1D);
    }
    // The lead-in is flat at the first point's flipped height, from the left
    // edge; the tail runs to the right edge.
    {
        Paint paint(&h.ctx);
        // In window units the lead-in covers 10 to 70, the segment 70 to 130 and the tail 130 to
        // 210. Heights are stored as 1 - y because window y grows downwards: 0.4 becomes 0.6 and
        // 0.7 becomes 0.3. A tangent of 1 per unit x over a segment 0.3 wide becomes a slope of
        // -0.3.
        const Curve_Point pts[2] = {pt(0.3f, 0.4f), pt(0.6f, 0.7f)};
        const float t[2] = {1, 1};
        _draw_hermite_lut_curve_1d(&paint.p, pts, 2, t, 0xFFFFFFFF, 0, X, Y, W, H, 1);
        // The indices rely on the drawing order: lead-in first, then the segments from left to
        // right, then the tail. The checks read aux0 as the heights at the two ends and aux1 as
        // the slopes there.
        const UI_Prim_GPU &lead = paint.prims[0], &seg = paint.prims[1], &tail = paint.prims[2];
        EXPECT_FLOAT_EQ(lead.pos[0], X);
        EXPECT_FLOAT_EQ(lead.size[0], 0.3f * W);
        EXPECT_FLOAT_EQ(lead.aux0[0], 0.6f);
        EXPECT_FLOAT_EQ(lead.aux0[1], 0.6f);
        EXPECT_EQ(lead.aux1[0], 0);
        EXPECT_FLOAT_EQ(seg.aux1[0], -0.3f);  // slope per unit x, per segment, flipped
        EXPECT_NEAR(tail.pos[0] + tail.size[0], X + W, 1e-4f);
        EXPECT_NEAR(tail.aux0[0], 0.3f, 1e-6f);
    }
    // Between two Vector points the end slopes are the straight line's.
    {
        Paint paint(&h.ctx);
        const Curve_Point pts[2] = {pt(0, 0.2f, M::Vector), pt(1, 0.8f, M::Vector)};
        // These tangents contradict the points on purpose. The expected slope, -(0.8 - 0.2) = -0.6
        // at both ends, can only come from the points themselves, so the passed values must be
        // ignored between two Vector points.
        const float t[2] = {9, -9};
        _draw_hermite_lut_curve_1d(&paint.p, pts, 2, t, 0xFFFFFFFF, 0, X, Y, W, H, 1);
        EXPECT_NEAR(paint.prims[0].aux1[0], -0.6f, 1e-6f);
        EXPECT_NEAR(paint.prims[0].aux1[1], -0.6f, 1e-6f);
    }
    {
        Paint paint(&h.ctx);
        const Curve_Point pts[2] = {pt(0, 0), pt(1, 1)};
        const float t[2] = {1, 1};
        // A width of 1 is too narrow to draw: nothing is emitted, not even for a curve that spans
        // the full range.
        _draw_hermite_lut_curve_1d(&paint.p, pts, 2, t, 0xFFFFFFFF, 0, X, Y, 1, H, 1);
        EXPECT_EQ(paint.count, 0u);
    }
}

TEST(RampDraw, SpansPerMode) {
    Harness h;
    std::array<Color_Ramp_Stop, 3> stops = {stop(0.2f, RED), stop(0.5f, GREEN), stop(0.9f, BLUE)};
    // Linear and constant need one span per interval: left of 0.2, 0.2 to 0.5, 0.5 to 0.9 and
    // right of 0.9, so 4. Ease and the splines are cut into 64 slices. Mode 7 is unknown and has
    // to look like constant. `flat` says whether a span has the same colour at both ends.
    const struct {
        int32_t interp;
        size_t spans;
        bool flat;
    } cases[] = {{LINEAR, 4, false}, {CONSTANT, 4, true}, {7, 4, true}, {EASE, 64, false},
                 {CARDINAL, 64, false}, {BSPLINE, 64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interp);
        // The fractional x checks rounding: the bar runs from 10.4 to 310.4, and the spans are
        // expected from 10 to 310, on whole units at both ends.
        Paint paint(&h.ctx, 10.4f, 20, 300, 38);
        Gradient_Slider_Draw_Data d;
        d.stops = stops;
        // The number of live stops is given apart from the span's length. The two must agree at
        // least so far that the span holds count stops, which the end of this test checks.
        d.count = 3;
        d.selected = 1;
        d.interpolation = (uint32_t)c.interp;
        _gradient_slider_custom_draw(&h.ctx, 0, &paint.p, &d);
        // The bar's colour spans come out as SDF_Glyph primitives and the frame and markers as
        // Rect_Box, so filtering by kind separates the two groups.
        const auto spans = paint.of(UI_Prim_Kind::SDF_Glyph);
        ASSERT_EQ(spans.size(), c.spans);
        // Spans tile the bar from x to x + w without gaps.
        EXPECT_FLOAT_EQ(spans.front().pos[0], 10);
        // Each span has to begin exactly where the previous one ended. Rounding positions and
        // widths independently could leave a gap or an overlap between neighbours.
        for (size_t i = 1; i < spans.size(); ++i)
            EXPECT_FLOAT_EQ(spans[i].pos[0], spans[i - 1].pos[0] + spans[i - 1].size[0]);
        EXPECT_FLOAT_EQ(spans.back().pos[0] + spans.back().size[0], 310);
        if (c.spans == 4) {
            // spans[1] is the part from the red stop at 0.2 to the green stop at 0.5. Comparing
            // the four colour bytes of both ends shows whether it is one flat red or runs from red
            // to green.
            EXPECT_EQ(std::memcmp(spans[1].color0, spans[1].color1, 4) == 0, c.flat);
            EXPECT_EQ(spans[1].color0[0], 255);  // red stop to ...
        }
        // Frame plus three rectangles per marker; the selected marker is white.
        const auto rects = paint.of(UI_Prim_Kind::Rect_Box);
        // Index 0 is the frame and each marker then takes three entries: 1 to 3, 4 to 6, 7 to 9.
        // So rects[4] is the first rectangle of stop 1, the selected one. That stop is green, so
        // 255 in its red and blue channels can only come from the selection colour.
        ASSERT_EQ(rects.size(), 1u + 3 * 3);
        EXPECT_EQ(rects[4].color0[0], 255);
        EXPECT_EQ(rects[4].color0[2], 255);
        EXPECT_FLOAT_EQ(rects[4].size[0], 10);
    }
    // Nothing without data or with a short stop slice.
    Paint paint(&h.ctx);
    _gradient_slider_custom_draw(&h.ctx, 0, &paint.p, nullptr);
    Gradient_Slider_Draw_Data d;
    // The span holds 2 stops while count says 3, so drawing by count would read past the slice.
    // Neither this call nor the one with null data may emit anything, which the single count check
    // covers for both.
    d.stops = std::span<Color_Ramp_Stop>(stops.data(), 2);
    d.count = 3;
    _gradient_slider_custom_draw(&h.ctx, 0, &paint.p, &d);
    EXPECT_EQ(paint.count, 0u);
}

// ---------------------------------------------------------------------------
// Ramp editing

struct Ramp {
    // The caller's storage, which the widget edits in place. Only the first `count` entries are
    // live; what lies beyond may be left over from earlier edits.
    std::array<Color_Ramp_Stop, COLOR_RAMP_MAX_STOPS> stops{};
    int32_t count = 0, interp = LINEAR, selected = 0;
    // What the latest build returned. Each frame overwrites it, so it has to be read straight
    // after the input whose edit is being checked.
    bool changed = false;
    // Replaces the stops and the selection but leaves interp and `changed` as they were. There is
    // no bounds check, so the list must fit the array.
    void set(std::initializer_list<Color_Ramp_Stop> s, int32_t sel = 0) {
        count = 0;
        for (const auto& x : s) stops[count++] = x;
        selected = sel;
    }
    std::vector<float> positions() const {
        std::vector<float> p;
        for (int32_t i = 0; i < count; ++i) p.push_back(stops[i].position);
        return p;
    }
};

// Runs the slider on a ramp it owns. The ramp is declared before the harness because members are
// built in order and destroyed in reverse, so it is alive as long as the callback can run. The
// callback captures `this`, so the object must stay where it was created.
struct Ramp_Harness {
    Ramp ramp;
    Harness h;
    Ramp_Harness()
        : h([this](UI_Context* ctx) {
              root_begin(ctx);
              ramp.changed = gradient_slider(ctx, "##node_ramp_0", ramp.stops, &ramp.count, &ramp.interp,
                                             &ramp.selected);
              box_end(ctx);
          }) {}
    // The position comes from the layout, so a frame must have been built first; the tests run two
    // before they use it.
    Rect track() const { return h.rect("##ramp_track_box"); }
    float x_at(float pos) const { return track().x + track().w * pos; }
    // The track has two rows that react differently. A press here, 10 below its top, lands in the
    // colour bar and inserts a stop. A press at marker_y, 30 below, lands among the markers and
    // never inserts one.
    float bar_y() const { return track().y + 10; }
    float marker_y() const { return track().y + 30; }
};

TEST(RampToolbar, AddRemoveFlipDist) {
    // Where the numbers come from: "+" goes halfway to the next stop, (0 + 0.6) / 2 = 0.3, or from
    // the last stop halfway to 1, (0.6 + 1) / 2 = 0.8. Flip maps each position to 1 - p and
    // reverses the order, so 0.9 becomes 0.1 and selected index 0 becomes 1. Dist places stop i at
    // i / (n - 1), here in steps of 0.25, and puts a lone stop at 0.5.
    const struct Case {
        const char* what;
        std::vector<Color_Ramp_Stop> stops;
        int32_t selected;
        const char* button;
        std::vector<float> want;
        int32_t want_selected;
        // False only where the button must refuse: removing the last remaining stop.
        bool changed;
    } cases[] = {
        {"+ between selected and next", {stop(0, RED), stop(0.6f, BLUE)}, 0, "+##ramp_add", {0, 0.3f, 0.6f}, 1, true},
        {"+ on the last goes halfway to 1", {stop(0, RED), stop(0.6f, BLUE)}, 1, "+##ramp_add", {0, 0.6f, 0.8f}, 2,
         true},
        {"+ with one stop at 0.5", {stop(0.9f, RED)}, 0, "+##ramp_add", {0.5f, 0.9f}, 0, true},
        {"+ with none", {}, 0, "+##ramp_add", {0.5f}, 0, true},
        {"- removes the selected", {stop(0, RED), stop(0.5f, GREEN), stop(1, BLUE)}, 2, "-##ramp_del", {0, 0.5f}, 1,
         true},
        {"- keeps the last stop", {stop(0.3f, RED)}, 0, "-##ramp_del", {0.3f}, 0, false},
        {"flip", {stop(0.2f, RED), stop(0.9f, BLUE)}, 0, "Flip##ramp_flip", {0.1f, 0.8f}, 1, true},
        {"dist five", {stop(0, RED), stop(0.1f, RED), stop(0.2f, RED), stop(0.3f, RED), stop(0.95f, RED)}, 2,
         "Dist##ramp_dist", {0, 0.25f, 0.5f, 0.75f, 1}, 2, true},
        {"dist one", {stop(0.1f, RED)}, 0, "Dist##ramp_dist", {0.5f}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ramp_Harness r;
        r.ramp.count = 0;
        for (const auto& s : c.stops) r.ramp.stops[r.ramp.count++] = s;
        r.ramp.selected = c.selected;
        r.h.frames(2);
        r.h.click_label(c.button);
        ASSERT_EQ(r.ramp.positions().size(), c.want.size());
        // The positions are compared in array order, so this also checks that the stops stay
        // sorted after the edit.
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(r.ramp.positions()[i], c.want[i], 1e-6f) << i;
        EXPECT_EQ(r.ramp.selected, c.want_selected);
        EXPECT_EQ(r.ramp.changed, c.changed);
    }
    // Flip reverses the colours with the positions; the added stop takes the
    // ramp's colour at its place.
    Ramp_Harness r;
    r.ramp.set({stop(0.2f, RED), stop(0.9f, BLUE)});
    r.h.frames(2);
    r.h.click_label("Flip##ramp_flip");
    EXPECT_EQ(r.ramp.stops[0].color[2], 1);
    EXPECT_EQ(r.ramp.stops[1].color[0], 1);
    // set puts the selection back on stop 0, so "+" adds at 0.5. Black to white is 0.5 there,
    // which is the colour expected below.
    r.ramp.set({stop(0, BLACK), stop(1, WHITE)});
    r.h.click_label("+##ramp_add");
    EXPECT_NEAR(r.ramp.stops[1].color[0], 0.5f, 1e-6f);
}

TEST(RampToolbar, CapacityOf32) {
    // One below the limit and at the limit: 31 stops accept one more and report a change, 32
    // refuse it and report none. The positions end at 31 / 40, so there is room on the track and
    // only the capacity can cause the refusal.
    for (const int32_t n : {31, 32}) {
        SCOPED_TRACE(n);
        Ramp_Harness r;
        for (int32_t i = 0; i < n; ++i) r.ramp.stops[i] = stop((float)i / 40, RED);
        r.ramp.count = n;
        r.h.frames(2);
        r.h.click_label("+##ramp_add");
        EXPECT_EQ(r.ramp.count, 32);
        EXPECT_EQ(r.ramp.changed, n == 31);
    }
}

TEST(RampToolbar, InterpolationDropdown) {
    Ramp_Harness r;
    r.ramp.set({stop(0, RED), stop(1, BLUE)});
    r.ramp.interp = 12;  // out of range: shown and drawn as Constant
    r.h.frames(2);
    EXPECT_EQ(r.h.box("###Current")->text, "Constant");
    // The list entries can be clicked only once the dropdown is open, so this click has to come
    // first. Choosing an entry replaces the invalid 12 with a valid mode.
    r.h.click_label("##ramp_interp");
    r.h.click_label("B-Spline");
    EXPECT_EQ(r.ramp.interp, BSPLINE);
    EXPECT_TRUE(r.ramp.changed);
}

TEST(RampTrack, DragPastNeighbourSwapsAndFollows) {
    Ramp_Harness r;
    r.ramp.set({stop(0.2f, RED), stop(0.5f, GREEN), stop(0.8f, BLUE)});
    r.h.frames(2);
    const float y = r.marker_y();
    // Pressing on a marker selects its stop and starts the drag. The y stays on the marker row for
    // the whole gesture.
    r.h.press_at(r.x_at(0.2f), y);
    EXPECT_EQ(r.ramp.selected, 0);
    // 0.65 lies past green at 0.5 but short of blue at 0.8, so exactly one swap happens and the
    // red stop moves from index 0 to 1.
    r.h.move(r.x_at(0.65f), y);
    EXPECT_EQ(r.ramp.selected, 1);  // swapped with the green stop
    EXPECT_EQ(r.ramp.stops[1].color[0], 1);
    // The drag is tied to an index, so the active handle has to change together with the swap. If
    // it stayed 0, the next move would drag the green stop instead of the red one.
    EXPECT_EQ(r.h.ctx.active_sub_handle, 1);
    // This passes blue at 0.8 as well, a second swap that ends at index 2. No stop is lost or
    // doubled on the way, so the count is still 3.
    r.h.move(r.x_at(0.9f), y);
    r.h.release();
    EXPECT_EQ(r.ramp.selected, 2);
    EXPECT_EQ(r.ramp.stops[2].color[0], 1);  // the red stop is now last
    EXPECT_NEAR(r.ramp.stops[2].position, 0.9f, 1e-3f);
    EXPECT_EQ(r.ramp.stops[0].color[1], 1);
    EXPECT_EQ(r.ramp.count, 3);
}

TEST(RampTrack, ShiftSnapsToTwentieths) {
    Ramp_Harness r;
    r.ramp.set({stop(0.2f, RED), stop(0.8f, BLUE)});
    r.h.frames(2);
    r.h.press_at(r.x_at(0.2f), r.marker_y());
    r.h.set_modifiers(Mod_Shift);
    // 0.337 * 20 = 6.74 rounds to 7, and 7 / 20 = 0.35. The tight tolerance tells a real snap from
    // a position that is merely near.
    r.h.move(r.x_at(0.337f), r.marker_y());
    EXPECT_NEAR(r.ramp.stops[0].position, 0.35f, 1e-6f);
    // Letting go of Shift during the drag returns the same mouse position to 0.337. The position
    // is taken from the mouse on each move and not built up from the snapped value. The tolerance
    // is wider here than for the snapped value.
    r.h.set_modifiers(0);
    r.h.move(r.x_at(0.337f), r.marker_y());
    EXPECT_NEAR(r.ramp.stops[0].position, 0.337f, 2e-3f);
    r.h.release();
}

TEST(RampTrack, PressesInsertSelectOrDragTheSelected) {
    // A press in the bar inserts a stop there with the ramp's colour, selects
    // it and drags it at once.
    {
        Ramp_Harness r;
        r.ramp.set({stop(0, BLACK), stop(1, WHITE)});
        r.h.frames(2);
        r.h.press_at(r.x_at(0.4f), r.bar_y());
        EXPECT_EQ(r.ramp.count, 3);
        EXPECT_EQ(r.ramp.selected, 1);
        // On a linear ramp from black to white the red channel equals the position. Comparing the
        // two with each other keeps the colour check independent of where exactly the press
        // landed.
        EXPECT_NEAR(r.ramp.stops[1].color[0], r.ramp.stops[1].position, 1e-6f);
        // There was no release since the press, so this move proves that the new stop is already
        // being dragged.
        r.h.move(r.x_at(0.6f), r.bar_y());
        EXPECT_NEAR(r.ramp.stops[1].position, 0.6f, 2e-3f);
        r.h.release();
    }
    // A press on the marker row that misses every marker inserts nothing and
    // drags the selected stop to the mouse.
    {
        Ramp_Harness r;
        // Blue, index 1, is selected. The press at 0.5 is far from both markers, and blue jumps
        // there from 0.8 while its colour stays the same.
        r.ramp.set({stop(0.2f, RED), stop(0.8f, BLUE)}, 1);
        r.h.frames(2);
        r.h.press_at(r.x_at(0.5f), r.marker_y());
        EXPECT_EQ(r.ramp.count, 2);
        EXPECT_NEAR(r.ramp.stops[1].position, 0.5f, 2e-3f);
        EXPECT_EQ(r.ramp.stops[1].color[2], 1);
        r.h.release();
    }
    // A full ramp inserts nothing from a press in the bar.
    {
        Ramp_Harness r;
        // All 32 stops lie between 0.5 and about 0.98, so the press at 0.1 meets an empty part of
        // the bar, where a ramp with room would gain a stop.
        for (int32_t i = 0; i < 32; ++i) r.ramp.stops[i] = stop(0.5f + (float)i / 64, RED);
        r.ramp.count = 32;
        r.h.frames(2);
        r.h.press_at(r.x_at(0.1f), r.bar_y());
        EXPECT_EQ(r.ramp.count, 32);
        r.h.release();
    }
}

TEST(RampTrack, RightPressAndKeysRemoveDownToOneStop) {
    Ramp_Harness r;
    r.ramp.set({stop(0.2f, RED), stop(0.5f, GREEN), stop(0.8f, BLUE)}, 0);
    r.h.frames(2);
    // On a stop: that stop goes.
    r.h.press_at(r.x_at(0.5f), r.marker_y(), Button::Right);
    r.h.release(Button::Right);
    // Red was selected but green was under the mouse. Finding blue at index 1 shows that the right
    // press removes what it hits and not the selection.
    ASSERT_EQ(r.ramp.count, 2);
    EXPECT_EQ(r.ramp.stops[1].color[2], 1);
    // Keys over the focused track.
    r.h.click(r.x_at(0.8f), r.marker_y());
    // The click before this selected blue and focused the track, so Backspace removes blue and
    // leaves red alone. From here on Delete and a right press on the last stop must both do
    // nothing.
    r.h.key(Key_Backspace);
    EXPECT_EQ(r.ramp.count, 1);
    EXPECT_EQ(r.ramp.stops[0].color[0], 1);
    r.h.key(Key_Delete);
    EXPECT_EQ(r.ramp.count, 1);
    r.h.press_at(r.x_at(0.2f), r.marker_y(), Button::Right);
    r.h.release(Button::Right);
    EXPECT_EQ(r.ramp.count, 1);
}

TEST(RampTrack, CountBeyondTheArrayIsClamped) {
    Ramp_Harness r;
    for (int32_t i = 0; i < 32; ++i) r.ramp.stops[i] = stop((float)i / 31, RED);
    // Both values point outside the array. One frame has to bring them to 32 and 31 before
    // anything is read through them.
    r.ramp.count = 1000;
    r.ramp.selected = 900;
    r.h.frame();
    EXPECT_EQ(r.ramp.count, 32);
    EXPECT_EQ(r.ramp.selected, 31);
    EXPECT_TRUE(r.ramp.changed);  // the caller writes the clamped count back
    r.h.frame();
    // Flip maps index i to count - 1 - i, so 31 becomes 0. This shows that the clamped state can
    // still be edited.
    r.h.click_label("Flip##ramp_flip");
    EXPECT_EQ(r.ramp.selected, 0);
    // A negative count is treated as no stops, and with no stops there is no inspector row to
    // build.
    r.ramp.count = -4;
    r.h.frame();
    EXPECT_EQ(r.ramp.count, 0);
    EXPECT_EQ(r.h.box("##ramp_inspector_row"), nullptr);
}

// ---------------------------------------------------------------------------
// Curve editing

struct Curve {
    std::array<Curve_Point, CURVE_MAX_POINTS> pts{};
    int32_t count = 0;
    bool changed = false;
    // Fills the array from the front without a bounds check and leaves points past the new count
    // as they were. The lists used here are in ascending x, the order the editor keeps.
    void set(std::initializer_list<Curve_Point> p) {
        count = 0;
        for (const auto& x : p) pts[count++] = x;
    }
};

// Works like Ramp_Harness, but curve_editor takes no selection argument: it remembers the selected
// point in the context, so selected() has to look it up there.
struct Curve_Harness {
    Curve curve;
    Harness h;
    Curve_Harness()
        : h([this](UI_Context* ctx) {
              root_begin(ctx);
              curve.changed = curve_editor(ctx, curve.pts, &curve.count, 0xFFFFFFFF);
              box_end(ctx);
          }) {}
    // Window position of a curve point (x, y) inside the canvas's padding.
    float sx(float x) const {
        // The curve is drawn 6 inside the canvas on each side, so the usable width is r.w - 12.
        // Here x = 0 maps to r.x + 6 and x = 1 to r.x + r.w - 6.
        const Rect r = h.rect("##curve_canvas");
        return r.x + 6 + (r.w - 12) * x;
    }
    float sy(float y) const {
        const Rect r = h.rect("##curve_canvas");
        // Window y grows downwards and curve y upwards, hence 1 - y: a value of 1 lies at the top
        // of the padded area and 0 at the bottom.
        return r.y + 6 + (r.h - 12) * (1 - y);
    }
    // The canvas's remembered selection.
    int64_t selected() const {
        // The state is stored under the canvas box's id. The result is -1 when there is no such
        // box or no state for it yet. The cast relies on the entry for this id holding a
        // Curve_Editor_State.
        const UI_Box* b = h.box("##curve_canvas");
        const auto it = b ? h.ctx.typed_states.find(b->id) : h.ctx.typed_states.end();
        return it == h.ctx.typed_states.end() ? -1 : static_cast<const Curve_Editor_State*>(it->second.data)->selected_pt;
    }
};

TEST(CurveCanvas, PressInsertsAfterEqualXAndDrags) {
    Curve_Harness c;
    c.curve.set({pt(0, 0), pt(0.5f, 0.5f), pt(1, 1)});
    c.h.frames(2);
    // A press away from the points adds one there and drags it.
    c.h.press_at(c.sx(0.25f), c.sy(0.8f));
    // The new point falls between x = 0 and x = 0.5, so it takes index 1 and the later points move
    // up by one.
    ASSERT_EQ(c.curve.count, 4);
    EXPECT_NEAR(c.curve.pts[1].x, 0.25f, 2e-3f);
    EXPECT_NEAR(c.curve.pts[1].y, 0.8f, 2e-3f);
    EXPECT_EQ(c.selected(), 1);
    c.h.set_modifiers(Mod_Shift);
    // Shift snaps both axes to twentieths: 0.337 goes to 0.35, and 0.612 * 20 = 12.24 rounds to
    // 12, which is 0.6.
    c.h.move(c.sx(0.337f), c.sy(0.612f));
    EXPECT_NEAR(c.curve.pts[1].x, 0.35f, 1e-6f);
    EXPECT_NEAR(c.curve.pts[1].y, 0.6f, 1e-6f);
    c.h.set_modifiers(0);
    // Dragged exactly onto the neighbour's x it stays before it.
    c.h.move(c.sx(0.5f), c.sy(0.3f));
    EXPECT_EQ(c.selected(), 1);
    EXPECT_NEAR(c.curve.pts[1].y, 0.3f, 2e-3f);
    // Past it, they swap and the drag follows.
    c.h.move(c.sx(0.7f), c.sy(0.3f));
    EXPECT_EQ(c.selected(), 2);
    // The neighbour it passed has y = 0.5, so finding 0.3 at index 2 shows that the dragged point
    // is the one that moved there.
    EXPECT_NEAR(c.curve.pts[2].y, 0.3f, 2e-3f);
    c.h.release();

    // A point added at an existing point's x goes after it (the press hits
    // nothing: the existing point is far above).
    Curve_Harness e;
    e.curve.set({pt(0, 0), pt(0.5f, 1), pt(1, 1)});
    e.h.frames(2);
    const Rect r = e.h.rect("##curve_canvas");
    const float x_half = r.x + 6 + (r.w - 12) * 0.5f;
    e.h.press_at(x_half, e.sy(0.05f));
    e.h.release();
    ASSERT_EQ(e.curve.count, 4);
    EXPECT_EQ(e.curve.pts[1].y, 1);
    EXPECT_NEAR(e.curve.pts[2].y, 0.05f, 2e-3f);
}

TEST(CurveCanvas, SixteenPointsRefuseMore) {
    Curve_Harness c;
    // All 16 points lie on the bottom edge and the press is at 0.9, far from each of them. It
    // would insert a point if the limit did not stop it.
    for (int i = 0; i < 16; ++i) c.curve.pts[i] = pt((float)i / 15, 0);
    c.curve.count = 16;
    c.h.frames(2);
    c.h.press_at(c.sx(0.5f), c.sy(0.9f));
    c.h.release();
    EXPECT_EQ(c.curve.count, 16);
}

TEST(CurveCanvas, RemovalNeedsThreePoints) {
    Curve_Harness c;
    c.curve.set({pt(0, 0), pt(0.5f, 0.3f), pt(1, 1)});
    c.h.frames(2);
    c.h.press_at(c.sx(0.5f), c.sy(0.3f), Button::Right);
    c.h.release(Button::Right);
    // Three points allow one removal. With two left, both the right press on the end point and
    // Backspace are refused, so a curve edited this way keeps at least one segment.
    ASSERT_EQ(c.curve.count, 2);
    EXPECT_EQ(c.curve.pts[1].x, 1);
    c.h.press_at(c.sx(1), c.sy(1), Button::Right);
    c.h.release(Button::Right);
    EXPECT_EQ(c.curve.count, 2);
    c.h.key(Key_Backspace);
    EXPECT_EQ(c.curve.count, 2);
}

TEST(CurveToolbar, PresetsAndModes) {
    const struct {
        const char* button;
        std::vector<std::pair<float, float>> want;
        // The index the canvas must remember after the preset: the first inner point for S and the
        // first point for the two-point presets.
        int64_t selected;
    } cases[] = {
        {"Lin##curve_lin", {{0, 0}, {1, 1}}, 0},
        {"S##curve_s", {{0, 0}, {0.25f, 0.15f}, {0.75f, 0.85f}, {1, 1}}, 1},
        {"Inv##curve_inv", {{0, 1}, {1, 0}}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.button);
        Curve_Harness c;
        // The curve starts full, with another mode and a tangent of 3 on each point. A preset that
        // set only x and y, or that kept the old count, would leave values the checks below catch.
        for (int i = 0; i < 16; ++i) c.curve.pts[i] = pt((float)i / 15, 0.5f, Curve_Point_Mode::Vector, 3);
        c.curve.count = 16;
        c.h.frames(2);
        c.h.click_label(k.button);
        ASSERT_EQ(c.curve.count, (int32_t)k.want.size());
        for (size_t i = 0; i < k.want.size(); ++i) {
            EXPECT_EQ(c.curve.pts[i].x, k.want[i].first);
            EXPECT_EQ(c.curve.pts[i].y, k.want[i].second);
            EXPECT_EQ(c.curve.pts[i].mode, (uint8_t)Curve_Point_Mode::Auto);
            EXPECT_EQ(c.curve.pts[i].tangent, 0);
        }
        EXPECT_EQ(c.selected(), k.selected);
        EXPECT_TRUE(c.curve.changed);
    }
    Curve_Harness c;
    c.curve.set({pt(0, 0), pt(0.5f, 0.5f), pt(1, 1)});
    c.h.frames(2);
    // The mode buttons act on the selected point, so the middle one has to be clicked first.
    c.h.click(c.sx(0.5f), c.sy(0.5f));
    c.h.click_label("Vec##curve_mode_vec");
    EXPECT_EQ(c.curve.pts[1].mode, (uint8_t)Curve_Point_Mode::Vector);
    c.h.click_label("Auto##curve_mode_auto");
    EXPECT_EQ(c.curve.pts[1].mode, (uint8_t)Curve_Point_Mode::Auto);
}

// ---------------------------------------------------------------------------
// RGB curves

struct Rgb_Harness {
    // One row of points per channel, with its length in `counts` at the same index. Tab 1 is
    // labelled R and tab 3 B; channel 0 is the one drawn in plain white.
    Curve_Point channels[4][CURVE_MAX_POINTS] = {};
    int32_t counts[4] = {0, 0, 0, 0};
    int32_t active = 0;
    bool changed = false;
    bool canvas_on_build = false;  // whether the last build showed a canvas
    Harness h;
    Rgb_Harness()
        : h([this](UI_Context* ctx) {
              root_begin(ctx);
              changed = rgb_curve_editor(ctx, "##node_rgb_curve_0", channels, counts, &active);
              box_end(ctx);
          }) {
        // Runs before the first frame a test asks for and gives each channel the straight line
        // from (0, 0) to (1, 1). Without it the counts would be 0 and no canvas would be shown.
        for (int ch = 0; ch < 4; ++ch) {
            channels[ch][0] = pt(0, 0);
            channels[ch][1] = pt(1, 1);
            counts[ch] = 2;
        }
    }
    // Returns null when the last build had no canvas. The tests fetch the pointer again after each
    // build and do not keep one across frames.
    const Curve_Editor_Draw_Data* draw_data() const {
        const UI_Box* b = h.box("##curve_canvas");
        return b ? static_cast<const Curve_Editor_Draw_Data*>(b->custom_draw_data) : nullptr;
    }
};

TEST(RgbCurves, TabSwitchesOnTheClickFrameWithOthersBehind) {
    Rgb_Harness r;
    r.h.frames(2);
    ASSERT_NE(r.draw_data(), nullptr);
    EXPECT_EQ(r.draw_data()->color, 0xFFFFFFFFu);
    const Rect tab = r.h.rect("B##rgb_tab_3");
    r.h.press_at(tab.cx(), tab.cy());
    r.h.release();  // the click frame
    // The new channel and its canvas must both be there after the release frame. If the switch
    // took effect one frame later, the old curve would still be on display here.
    EXPECT_EQ(r.active, 3);
    EXPECT_NE(r.h.box("##rgb_canvas_3"), nullptr);
    const Curve_Editor_Draw_Data* d = r.draw_data();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->color, 0x599BF9FFu);
    ASSERT_EQ(d->overlays.size(), 3u);
    // The overlays are the other three channels in index order, 0, 1 and 2, with the active
    // channel 3 left out. Their last byte, the alpha, is 46 where the active curve has FF, so they
    // look fainter.
    const uint32_t want[3] = {0xFFFFFF46u, 0xEA545446u, 0x54DB6346u};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d->overlays[i].color, want[i]) << i;
    // The tab looks active from the next frame.
    r.h.frame();
    EXPECT_NEAR(r.h.box("B##rgb_tab_3")->bg_color[3], 0.85f, 1e-6f);
    EXPECT_EQ(r.h.box("B##rgb_tab_3")->text_color[0], 1);
    EXPECT_NEAR(r.h.box("R##rgb_tab_1")->text_color[0], 0.92f, 1e-6f);
}

TEST(RgbCurves, EmptyChannelShowsOnlyTabsAndResetRestores) {
    Rgb_Harness r;
    // An active channel without points has nothing to edit, so the canvas is missing, but the tabs
    // and Reset still have to be there to recover from it.
    r.counts[2] = 0;
    r.counts[1] = 40;  // beyond the array: overlays read 16 points at most
    r.active = 2;
    r.h.frames(2);
    EXPECT_EQ(r.h.box("##curve_canvas"), nullptr);
    r.h.click_label("Reset##rgb_reset");
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.counts[2], 2);
    r.h.frame();
    ASSERT_NE(r.draw_data(), nullptr);
    // With channel 2 active the overlays are channels 0, 1 and 3, so index 1 is channel 1. Its
    // count of 40 must not lead to reading past the 16 points of its row.
    EXPECT_EQ(r.draw_data()->overlays[1].points.size(), 16u);
    // Each channel keeps its own selection: its canvas has its own id.
    r.active = 0;
    r.h.frame();
    const uint64_t c0 = r.h.id("##curve_canvas");
    r.active = 1;
    r.h.frame();
    EXPECT_NE(r.h.id("##curve_canvas"), c0);
    // With channel 1 as the active one, the caller's own count has been brought from 40 down to
    // 16.
    EXPECT_EQ(r.counts[1], 16);
}

}  // namespace
