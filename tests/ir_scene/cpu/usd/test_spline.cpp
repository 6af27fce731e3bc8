// Spline evaluation: extrapolation and loop modes, dual-valued knots, held,
// linear, Hermite and Bezier segments, inner loops, hostile loop counts and
// times, and the conversion of the result to the spline's data type.

#include <gtest/gtest.h>

#include <cmath>
#include <memory_resource>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/spline.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace {

using usd::Spline;
using usd::Spline_Knot;
using Mode = usd::Spline_Extrap_Mode;
using Interp = usd::Spline_Interp_Mode;

Spline_Knot knot(double time, double value, Interp next = Interp::Linear) {
    Spline_Knot k;
    k.time = time;
    k.value = value;
    k.next_interp = next;
    return k;
}

// A spline over `knots` (kept alive by the holder).
struct Spline_Holder {
    std::vector<Spline_Knot> knots;
    Spline s;
    explicit Spline_Holder(std::vector<Spline_Knot> k, Mode pre = Mode::Held, Mode post = Mode::Held) : knots(std::move(k)) {
        s.knots = {knots.data(), knots.size()};
        s.has_pre_extrap = s.has_post_extrap = true;
        s.pre_extrap_mode = pre;
        s.post_extrap_mode = post;
    }
    Spline_Holder(const Spline_Holder& o) : knots(o.knots), s(o.s) { s.knots = {knots.data(), knots.size()}; }
    Spline_Holder& operator=(const Spline_Holder&) = delete;
};

// "blocked", "none" or the value.
std::string eval(const Spline& s, double t, bool interpolate = true) {
    usd::Spline_Result r = usd::usd_evaluate_spline(&s, t, interpolate);
    if (!r.ok) return "none";
    if (r.blocked) return "blocked";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6g", r.value);
    return buf;
}

TEST(Spline, ExtrapolationAndSegments) {
    Spline_Holder one({knot(5, 3)});
    Spline_Holder one_block({knot(5, 3)}, Mode::Block, Mode::Held);
    Spline_Holder unwritten({knot(5, 3)}, Mode::Block, Mode::Block);
    unwritten.s.has_pre_extrap = unwritten.s.has_post_extrap = false;  // unwritten modes hold
    Spline_Holder linear({knot(0, 0), knot(10, 10)}, Mode::Linear, Mode::Linear);
    Spline_Holder sloped({knot(0, 1), knot(10, 10)}, Mode::Sloped, Mode::Sloped);
    sloped.s.pre_extrap_slope = 2;
    sloped.s.post_extrap_slope = -1;
    Spline_Holder held({knot(0, 1, Interp::Held), knot(10, 5, Interp::Block), knot(20, 7)}, Mode::Block, Mode::Block);
    // Dual-valued knot at 5: arrives at 1 from the left, leaves at 2.
    Spline_Knot dual = knot(5, 2);
    dual.dual_valued = true;
    dual.pre_value = 1;
    Spline_Holder dual_valued({knot(0, 0), dual, knot(10, 2)}, Mode::Linear, Mode::Linear);
    Spline_Holder empty({});
    struct Case {
        const char* name;
        const Spline* s;
        double t;
        bool interpolate;
        const char* want;
    };
    const Case cases[] = {
        {"one knot, held before", &one.s, -100, true, "3"},
        {"one knot, at", &one.s, 5, true, "3"},
        {"one knot, held after", &one.s, 1e6, true, "3"},
        {"one knot, block before", &one_block.s, 4, true, "blocked"},
        {"one knot, block at from the right", &one_block.s, 5, true, "3"},
        {"one knot, unwritten modes hold", &unwritten.s, 4, true, "3"},
        {"linear inside", &linear.s, 2.5, true, "2.5"},
        {"linear extrapolation after", &linear.s, 20, true, "20"},
        {"linear extrapolation off", &linear.s, 20, false, "10"},
        {"linear extrapolation before", &linear.s, -4, true, "-4"},
        {"segment held when not interpolating", &linear.s, 7, false, "0"},
        {"sloped before", &sloped.s, -1, true, "-1"},
        {"sloped after", &sloped.s, 12, true, "8"},
        {"held segment", &held.s, 9.9, true, "1"},
        {"knot after held segment, right", &held.s, 10, true, "blocked"},
        {"blocked segment", &held.s, 15, true, "blocked"},
        {"last knot with block post", &held.s, 20, true, "blocked"},
        {"after last with block post", &held.s, 21, true, "blocked"},
        {"dual knot from the right", &dual_valued.s, 5, true, "2"},
        {"dual knot approached", &dual_valued.s, 4.999, true, "0.9998"},
        {"after dual knot", &dual_valued.s, 7.5, true, "2"},
        {"empty", &empty.s, 0, true, "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(*c.s, c.t, c.interpolate), c.want) << c.name;
}

TEST(Spline, LoopModes) {
    Spline_Holder repeat({knot(0, 0), knot(10, 4)}, Mode::Loop_Repeat, Mode::Loop_Repeat);
    Spline_Holder reset({knot(0, 0), knot(10, 4)}, Mode::Loop_Reset, Mode::Loop_Reset);
    Spline_Holder oscillate({knot(0, 0), knot(10, 4)}, Mode::Loop_Oscillate, Mode::Loop_Oscillate);
    Spline_Holder bad_boundary({knot(0, 0), knot(10, 4)}, Mode::Loop_Repeat, Mode::Loop_Repeat);
    bad_boundary.s.has_post_loop_boundary = true;
    bad_boundary.s.post_loop_boundary_time = 3;
    Spline_Holder boundary({knot(0, 0), knot(4, 2), knot(10, 4)}, Mode::Held, Mode::Loop_Reset);
    boundary.s.has_post_loop_boundary = true;
    boundary.s.post_loop_boundary_time = 4;
    struct Case {
        const char* name;
        const Spline* s;
        double t;
        const char* want;
    };
    const Case cases[] = {
        {"repeat after: curve at 5 plus 8", &repeat.s, 25, "10"},
        {"repeat after, one period", &repeat.s, 15, "6"},
        {"repeat before", &repeat.s, -5, "-2"},
        {"repeat before, exact period", &repeat.s, -10, "-4"},
        {"reset after", &reset.s, 25, "2"},
        {"reset before", &reset.s, -3, "2.8"},
        {"oscillate 12 mirrors to 8", &oscillate.s, 12, "3.2"},
        {"oscillate 22 goes on at 2", &oscillate.s, 22, "0.8"},
        {"oscillate before mirrors", &oscillate.s, -2, "0.8"},
        {"oscillate before, second period", &oscillate.s, -12, "3.2"},
        {"boundary matches no knot", &bad_boundary.s, 12, "blocked"},
        {"boundary before it unaffected", &bad_boundary.s, 5, "2"},
        {"post boundary at a knot", &boundary.s, 12, "2.66667"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(*c.s, c.t), c.want) << c.name;
}

TEST(Spline, InnerLoops) {
    // One post loop of the prototype [0, 10) with value offset 5: the knot
    // (0, 0) also appears at (10, 5) and, as the closing knot, at (20, 10).
    Spline_Holder h({knot(0, 0), knot(5, 1), knot(30, 7)});
    h.s.loop_params = {true, 0, 10, 0, 1, 5};
    std::pmr::monotonic_buffer_resource arena;
    auto [knots, ok] = usd::_spline_expand_inner_loops(&h.s, &arena);
    ASSERT_TRUE(ok);
    std::string times;
    for (const Spline_Knot& k : knots) times += std::to_string(int(k.time)) + "=" + std::to_string(int(k.value)) + " ";
    EXPECT_EQ(times, "0=0 5=1 10=5 15=6 20=10 30=7 ");
    EXPECT_EQ(eval(h.s, 12.5), "5.5");
    EXPECT_EQ(eval(h.s, 25), "8.5");

    // A pre loop drops the authored knots it covers and shifts dual values.
    Spline_Knot d = knot(0, 1);
    d.dual_valued = true;
    d.pre_value = -1;
    Spline_Holder p({knot(-8, 100), d, knot(4, 2)});
    p.s.loop_params = {true, 0, 10, 1, 0, 3};
    std::tie(knots, ok) = usd::_spline_expand_inner_loops(&p.s, &arena);
    ASSERT_TRUE(ok);
    ASSERT_EQ(knots.count, 5u);
    EXPECT_EQ(knots[0].time, -10);
    EXPECT_EQ(knots[0].value, -2);
    EXPECT_EQ(knots[0].pre_value, -4);
    EXPECT_EQ(knots[4].time, 10);  // closing copy
    EXPECT_EQ(knots[4].value, 4);

    // Without a knot at the prototype start the knots stay as authored.
    Spline_Holder none({knot(1, 0), knot(5, 1)});
    none.s.loop_params = {true, 0, 10, 0, 3, 5};
    std::tie(knots, ok) = usd::_spline_expand_inner_loops(&none.s, &arena);
    ASSERT_TRUE(ok);
    EXPECT_EQ(knots.count, 2u);
}

// File-given loop counts and times answer promptly without huge allocations.
TEST(Spline, HostileValues) {
    Spline_Holder h({knot(0, 0), knot(5, 1)});
    h.s.loop_params = {true, 0, 10, 0, 2147483647, 5};
    EXPECT_EQ(eval(h.s, 3), "none");
    h.s.loop_params = {true, 0, 10, -5, -7, 5};  // negative counts loop nothing
    EXPECT_EQ(eval(h.s, 2.5), "0.5");
    Spline_Holder far({knot(0, 0), knot(10, 4)}, Mode::Loop_Repeat, Mode::Loop_Oscillate);
    for (double t : {1e300, -1e300, 1e20, -1e20}) {
        usd::Spline_Result r = usd::usd_evaluate_spline(&far.s, t, true);
        EXPECT_TRUE(r.ok) << t;
    }
    Spline_Holder nan_knots({knot(0, 0), knot(NAN, 1)});
    (void)usd::usd_evaluate_spline(&nan_knots.s, 3, true);
}

TEST(Spline, HermiteSegments) {
    Spline_Holder h({knot(0, 0, Interp::Curve), knot(10, 10)});
    h.s.curve_type = usd::Spline_Curve_Type::Hermite;
    h.knots[0].post_tan_slope = 1;
    h.knots[1].pre_tan_slope = 1;
    EXPECT_EQ(eval(h.s, 2.5), "2.5");  // matching slopes: a straight line
    h.knots[0].post_tan_slope = 0;
    h.knots[1].pre_tan_slope = 0;
    EXPECT_EQ(eval(h.s, 5), "5");      // symmetric ease
    EXPECT_EQ(eval(h.s, 2.5), "1.5625");
    // Knots closer than the time tolerance give the first knot's value.
    EXPECT_EQ(usd::_spline_eval_hermite(knot(0, 3), knot(1e-13, 9), 0), 3);
}

TEST(Spline, BezierSegments) {
    auto seg = [](double w0, double s0, double w1, double s1) {
        Spline_Holder h({knot(0, 0, Interp::Curve), knot(10, 10)});
        h.knots[0].post_tan_width = w0;
        h.knots[0].post_tan_slope = s0;
        h.knots[1].pre_tan_width = w1;
        h.knots[1].pre_tan_slope = s1;
        return h;
    };
    Spline_Holder straight = seg(10.0 / 3, 1, 10.0 / 3, 1);
    for (double x : {0.0, 1.0, 3.3, 5.0, 9.9, 10.0}) EXPECT_NEAR(usd::usd_evaluate_spline(&straight.s, x, true).value, x, 1e-9);
    Spline_Holder ease = seg(3, 0, 3, 0);
    EXPECT_NEAR(usd::usd_evaluate_spline(&ease.s, 5, true).value, 5, 1e-9);
    EXPECT_LT(usd::usd_evaluate_spline(&ease.s, 1, true).value, 1);
    // Over-long tangents are shortened: the time curve never folds back, so
    // the value of a rising segment keeps rising and stays between its ends.
    for (auto [w0, w1] : {std::pair{30.0, 30.0}, {25.0, 0.0}, {0.0, 25.0}, {12.0, 4.0}, {1e6, 2.0}}) {
        Spline_Holder h = seg(w0, 1, w1, 1);
        double prev = -1;
        for (int i = 0; i <= 2000; ++i) {
            double v = usd::usd_evaluate_spline(&h.s, i * 0.005, true).value;
            EXPECT_GE(v, prev - 1e-9) << w0 << " " << w1 << " at " << i * 0.005;
            EXPECT_GE(v, -1e-9);
            EXPECT_LE(v, 10 + 1e-9);
            prev = v;
        }
    }
    // Knots 1e-13 apart give the first knot's value.
    EXPECT_EQ(usd::_spline_eval_bezier(knot(0, 3), knot(1e-13, 9), 0.5e-13), 3);
}

// The root choice of the time curve. With slopes 1 the value control points
// equal the time control points, so a segment whose root is chosen right gives
// back its time: linear (widths dt / 3), quadratic (one width 0, the other
// 2 dt / 3), and cubic time curves with one or three real roots.
TEST(Spline, BezierRootChoice) {
    const double widths[][2] = {{1, 1}, {2, 0}, {0, 2}, {0, 0}, {0.5, 2}, {2.9, 2.9}, {0.1, 0.2}};
    for (const auto& w : widths) {
        Spline_Knot k0 = knot(0, 0, Interp::Curve), k1 = knot(3, 3);
        k0.post_tan_width = w[0];
        k1.pre_tan_width = w[1];
        k0.post_tan_slope = k1.pre_tan_slope = 1;
        for (int i = 0; i <= 30; ++i)
            EXPECT_NEAR(usd::_spline_eval_bezier(k0, k1, i * 0.1), i * 0.1, 1e-6) << w[0] << ", " << w[1] << " at " << i * 0.1;
    }
}

TEST(Spline, ConvertToDataType) {
    using T = usd::Spline_Data_Type;
    using Tag = usd::Sdf_Value_Tag;
    EXPECT_EQ(usd::_convert_spline_f64_to_sdf_value(T::Float, 0.1).tag, Tag::Float);
    EXPECT_EQ(usd::_convert_spline_f64_to_sdf_value(T::Float, 0.1).f32, 0.1f);
    usd::Sdf_Value h = usd::_convert_spline_f64_to_sdf_value(T::Half, 1.5);
    EXPECT_EQ(h.tag, Tag::Half);
    EXPECT_EQ(h.f16.bits, 0x3E00);
    EXPECT_EQ(usd::_convert_spline_f64_to_sdf_value(T::Half, 1e6).f16.bits, 0x7C00);
    EXPECT_EQ(usd::_convert_spline_f64_to_sdf_value(T::Time_Code, 2.5).tag, Tag::Time_Code);
    EXPECT_EQ(usd::_convert_spline_f64_to_sdf_value(T::Double, 2.5).tag, Tag::Double);
    EXPECT_EQ(usd::_convert_spline_f64_to_sdf_value(T::Unspecified, 2.5).f64, 2.5);
}

}  // namespace
