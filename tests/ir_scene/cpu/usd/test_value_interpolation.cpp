// Time samples: holding and blending between samples, value blocks, the
// interpolation of each value kind, and quaternion interpolation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/value_resolve.h"

namespace {

using usd::Sdf_Value;
using usd::Sdf_Value_Tag;

// Keeps the sample times and values in its own vectors and evaluates them through a sample table
// that points into these. The layer supplies the pools for printing and the storage for values
// that are still undecoded.
struct Samples_Fixture : ::testing::Test {
    usd::Sdf_Layer layer;
    // Memory for blended arrays. It is released with the fixture, so results stay valid through
    // the test.
    std::pmr::monotonic_buffer_resource scratch;
    std::vector<double> times;
    std::vector<Sdf_Value> values;
    // Points into the vectors above, or into arrays local to a test, and so must be set up again
    // whenever one of them is reallocated.
    usd::Time_Samples samples;

    void SetUp() override { ASSERT_TRUE(usd::sdf_layer_init(&layer, nullptr, nullptr)); }
    void TearDown() override { usd::sdf_layer_destroy(&layer); }

    // The vectors are moved into the members first and the pointers taken afterwards. Resetting
    // the table also drops value references left by an earlier setup.
    void set(std::vector<double> t, std::vector<Sdf_Value> v) {
        times = std::move(t);
        values = std::move(v);
        samples = {};
        samples.times = {times.data(), times.size()};
        samples.values = {values.data(), values.size()};
    }
    // Evaluates the table as it stands at the call, so a test may change the arrays between two
    // calls.
    usd::Time_Sample_Result at(double t, bool interpolate) {
        return usd::usd_evaluate_time_samples(&layer, &samples, interpolate, &scratch, t);
    }
    std::string text(const Sdf_Value& v) {
        std::string out;
        usd::sdf_value_dump(out, v, layer.token_pool, layer.path_table);
        return out;
    }
};

Sdf_Value block() { return usd::sdf_value_value_block({}); }

// With samples (0, 0) and (10, 10) the time 2.5 gives 2.5 when blending and the lower value 0 when
// holding. Before the first and after the last sample both modes give the end value; nothing is
// extrapolated.
TEST_F(Samples_Fixture, ScalarSamplesHoldOrBlendAndTheEndsHold) {
    set({0.0, 10.0}, {usd::sdf_value_f64(0.0), usd::sdf_value_f64(10.0)});
    struct Case {
        double time;
        bool interpolate;
        double expected;
    };
    const Case cases[] = {
        {2.5, true, 2.5},   {2.5, false, 0.0},  {-1.0, true, 0.0},  {-1.0, false, 0.0},
        {11.0, true, 10.0}, {11.0, false, 10.0}, {10.0, true, 10.0}, {0.0, true, 0.0},
        // Within 1e-12 of a sample: that sample exactly, no blend.
        {10.0 - 1e-13, true, 10.0},
        {1e-13, true, 0.0},
    };
    for (const Case& c : cases) {
        auto r = at(c.time, c.interpolate);
        ASSERT_TRUE(r.ok) << c.time;
        EXPECT_FALSE(r.blocked);
        ASSERT_EQ(r.value.tag, Sdf_Value_Tag::Double);
        // The comparison is exact on purpose: a blend at 10 - 1e-13 would come out slightly below
        // 10, so it would show that the sample had not been matched.
        EXPECT_EQ(r.value.f64, c.expected) << "time " << c.time << " interpolate " << c.interpolate;
    }
}

// A block is an answer, not a failure: the result is ok and marked as blocked.
TEST_F(Samples_Fixture, ValueBlocksHoldUntilTheNextSample) {
    struct Case {
        double time;
        bool blocked;
        double value;  // when not blocked
    };
    // A block first, then 5.
    set({0.0, 10.0}, {block(), usd::sdf_value_f64(5.0)});
    // The time 9.999 is still blocked, since a block cannot blend toward the 5 that follows. Times
    // before the first sample take that sample, so -3 is blocked as well.
    const Case leading[] = {{-3.0, true, 0}, {0.0, true, 0}, {4.0, true, 0}, {9.999, true, 0}, {10.0, false, 5.0},
                            {12.0, false, 5.0}};
    for (const Case& c : leading) {
        auto r = at(c.time, true);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.blocked, c.blocked) << c.time;
        if (c.blocked)
            EXPECT_EQ(r.value.tag, Sdf_Value_Tag::Value_Block);
        else
            EXPECT_EQ(r.value.f64, c.value);
    }
    // 1, then a block: the 1 holds up to the block even when interpolating.
    set({0.0, 10.0}, {usd::sdf_value_f64(1.0), block()});
    // At 9.5 the value is still exactly 1; the block begins at its own time, 10, and holds after
    // the end.
    const Case trailing[] = {{0.0, false, 1.0}, {5.0, false, 1.0}, {9.5, false, 1.0}, {10.0, true, 0}, {20.0, true, 0}};
    for (const Case& c : trailing) {
        auto r = at(c.time, true);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.blocked, c.blocked) << c.time;
        if (!c.blocked) EXPECT_EQ(r.value.f64, c.value) << c.time;
    }
}

TEST_F(Samples_Fixture, TablesWithoutAnswer) {
    set({}, {});
    // An empty table has no end sample to hold, so there is no answer.
    EXPECT_FALSE(at(0.0, true).ok);
    // The values array is shorter than the times and there are no value
    // references: sample 1 has no value.
    times = {0.0, 10.0};
    // Sample 0 has the value 3 and sample 1 has a time alone.
    values = {usd::sdf_value_f64(3.0)};
    samples.times = {times.data(), 2};
    samples.values = {values.data(), 1};
    EXPECT_EQ(at(0.0, true).value.f64, 3.0);
    EXPECT_EQ(at(5.0, true).value.f64, 3.0) << "an upper sample without value makes the lower hold";
    // Here the sample asked for is itself the one without a value, exactly at 10 and as the held
    // end at 11. That is reported as no answer; it does not fall back to the 3.
    EXPECT_FALSE(at(10.0, true).ok);
    EXPECT_FALSE(at(11.0, false).ok);
}

TEST_F(Samples_Fixture, UndecodedSamplesAreReadThroughTheirValueReferences) {
    // The values are stored in the layer and the references lead back to them, so the table can be
    // evaluated only together with this layer.
    std::vector<usd::Value_Rep> reps = {
        usd::sdf_layer_store_unpacked_value(&layer, usd::sdf_value_f32(2.0f), usd::Crate_Value_Type::Float),
        usd::sdf_layer_store_unpacked_value(&layer, usd::sdf_value_f32(4.0f), usd::Crate_Value_Type::Float),
    };
    // The values array stays empty, which forces the evaluation to go through the references.
    times = {1.0, 3.0};
    samples = {};
    samples.times = {times.data(), 2};
    samples.value_reps = {reps.data(), 2};
    auto r = at(2.0, true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.tag, Sdf_Value_Tag::Float);
    // Time 2 is halfway between the samples at 1 and 3, so 2 and 4 blend to 3.
    EXPECT_EQ(r.value.f32, 3.0f);
    // A rep that refers to nothing the layer holds gives no answer.
    usd::Value_Rep bad = usd::value_rep_from_bits(usd::VALUE_REP_BIT_UNPACKED | (uint64_t(9) << 48) | 999);
    // The table points at this vector, so the change is seen without setting it up again. Time 0
    // lies before the first sample and therefore needs just this reference.
    reps[0] = bad;
    EXPECT_FALSE(at(0.0, true).ok);
}

TEST_F(Samples_Fixture, CloseSamplesAndSingleSamples) {
    // Two samples 1e-13 apart: a time between them gives the lower value.
    set({0.0, 1e-13}, {usd::sdf_value_f64(1.0), usd::sdf_value_f64(2.0)});
    // Both samples lie within the 1e-12 match tolerance of this time. The lower one wins, and no
    // blend to 1.5 takes place across the tiny interval.
    auto r = at(0.5e-13, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.f64, 1.0);
    // One sample answers every time.
    set({4.0}, {usd::sdf_value_f64(7.0)});
    // The one sample is both the first and the last, so it holds in both directions.
    for (double t : {-1e30, 0.0, 4.0, 5.0, 1e30}) EXPECT_EQ(at(t, true).value.f64, 7.0) << t;
}

TEST_F(Samples_Fixture, UnsortedTimesNeverReadOutsideTheTable) {
    // A crate table is not checked for order; whatever it answers, the search
    // stays inside it (the sanitizers watch).
    set({5.0, 0.0, 9.0, 1.0, 20.0, -4.0},
        {usd::sdf_value_f64(0), usd::sdf_value_f64(1), usd::sdf_value_f64(2), usd::sdf_value_f64(3),
         usd::sdf_value_f64(4), usd::sdf_value_f64(5)});
    // The range runs past the smallest time, -4, and the largest, 20. Steps of 0.25 are exact in
    // binary, so the loop also lands precisely on the sample times. No value is checked, since an
    // unsorted table has no right one.
    for (double t = -10.0; t <= 30.0; t += 0.25) {
        auto r = at(t, true);
        EXPECT_TRUE(r.ok);
    }
    set({std::nan(""), 1.0, std::nan("")}, {usd::sdf_value_f64(0), usd::sdf_value_f64(1), usd::sdf_value_f64(2)});
    // With NaN times nothing about the result is asserted; the calls just have to return without
    // reading outside the table.
    for (double t : {-1.0, 0.5, 1.0, 2.0}) (void)at(t, true);
}

// ---------------------------------------------------------------------------
// Interpolation by value kind.

TEST_F(Samples_Fixture, BlendByValueKind) {
    // The lower value decides how a pair blends. A floating-point scalar accepts another numeric
    // scalar as its upper, while vectors need the same kind on both sides and arrays the same
    // length too. Whatever does not fit holds the lower value.
    std::vector<float> f3a = {0, 2, 4}, f3b = {2, 4, 8};
    std::vector<usd::Vec3f> v3a = {{{0, 0, 0}}, {{1, 1, 1}}, {{2, 2, 2}}};
    std::vector<usd::Vec3f> v3b = {{{2, 4, 6}}, {{3, 3, 3}}, {{0, 0, 0}}};
    std::vector<usd::Vec3f> v4 = {{{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}};
    std::vector<int32_t> ia = {1, 2}, ib = {3, 4};
    // Matrices blend element by element: m[0][0] goes from 1 to 3 and gives 2, and m[3][0] goes
    // from 0 to 10 and gives 5.
    usd::Matrix4d ma = usd::MATRIX4D_IDENTITY, mb = usd::MATRIX4D_IDENTITY;
    mb.m[3][0] = 10.0;
    mb.m[0][0] = 3.0;
    auto half = [](float f) { return usd::Half{usd::crate_f32_to_f16(f)}; };
    struct Case {
        const char* what;
        Sdf_Value lower, upper;
        std::string expected;  // dump of the blend at u = 0.5
    };
    // Swapping a pair can change the outcome: a float 1 below an integer 3 gives 2, but an integer
    // 1 below a float 3 stays 1.
    const Case cases[] = {
        {"f64", usd::sdf_value_f64(1.0), usd::sdf_value_f64(2.0), "1.5"},
        {"f32 over an integer upper", usd::sdf_value_f32(1.0f), usd::sdf_value_i32(3), "2"},
        {"f16 over f64", usd::sdf_value_f16(half(1.0f)), usd::sdf_value_f64(2.0), "1.5"},
        {"time code", usd::sdf_value_time_code(0.0), usd::sdf_value_time_code(5.0), "timecode 2.5"},
        {"integers hold", usd::sdf_value_i32(1), usd::sdf_value_i32(3), "1"},
        {"an integer holds over a float", usd::sdf_value_i32(1), usd::sdf_value_f64(3.0), "1"},
        {"bool holds", usd::sdf_value_b(false), usd::sdf_value_b(true), "false"},
        {"float over a token holds", usd::sdf_value_f32(1.0f), usd::sdf_value_token(3), "1"},
        {"f32[3]", usd::sdf_value_vec3f({{0, 2, 4}}), usd::sdf_value_vec3f({{2, 4, 8}}), "(1, 3, 6)"},
        {"f64[2]", usd::sdf_value_vec2d({{0, -2}}), usd::sdf_value_vec2d({{1, 2}}), "(0.5, 0)"},
        {"f16[3]", usd::sdf_value_vec3h({{half(0), half(1), half(2)}}),
         usd::sdf_value_vec3h({{half(2), half(3), half(4)}}), "(1, 2, 3)"},
        {"f32[3] over f64[3] holds", usd::sdf_value_vec3f({{0, 0, 0}}), usd::sdf_value_vec3d({{2, 2, 2}}),
         "(0, 0, 0)"},
        {"i32[3] holds", usd::sdf_value_vec3i({{0, 0, 0}}), usd::sdf_value_vec3i({{2, 2, 2}}), "(0, 0, 0)"},
        {"f32 arrays", usd::sdf_value_f32_array({f3a.data(), 3}), usd::sdf_value_f32_array({f3b.data(), 3}),
         "[1, 3, 6]"},
        {"f32[3] arrays", usd::sdf_value_vec3f_array({v3a.data(), 3}), usd::sdf_value_vec3f_array({v3b.data(), 3}),
         "[(1, 2, 3), (2, 2, 2), (1, 1, 1)]"},
        {"f32[3] arrays of unequal length hold", usd::sdf_value_vec3f_array({v3a.data(), 3}),
         usd::sdf_value_vec3f_array({v4.data(), 4}), "[(0, 0, 0), (1, 1, 1), (2, 2, 2)]"},
        {"integer arrays hold", usd::sdf_value_i32_array({ia.data(), 2}), usd::sdf_value_i32_array({ib.data(), 2}),
         "[1, 2]"},
        {"matrices", usd::sdf_value_matrix4d(&ma), usd::sdf_value_matrix4d(&mb),
         "((2, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 0, 0, 1))"},
    };
    for (const Case& c : cases) {
        Sdf_Value r = usd::_lerp_sdf_value(&c.lower, &c.upper, &scratch, 0.5);
        // The result keeps the kind of the lower value even when the upper one is of another kind,
        // as with f16 over f64.
        EXPECT_EQ(r.tag, c.lower.tag) << c.what;
        EXPECT_EQ(text(r), c.expected) << c.what;
    }
}

TEST_F(Samples_Fixture, BlendedArraysAreNewAndHeldArraysAreTheLowerOne) {
    std::vector<usd::Vec3f> a = {{{0, 0, 0}}, {{1, 1, 1}}, {{2, 2, 2}}};
    std::vector<usd::Vec3f> b = {{{2, 2, 2}}, {{3, 3, 3}}, {{4, 4, 4}}};
    std::vector<usd::Vec3f> c = {{{2, 2, 2}}, {{3, 3, 3}}, {{4, 4, 4}}, {{5, 5, 5}}};
    Sdf_Value lo = usd::sdf_value_vec3f_array({a.data(), 3});
    Sdf_Value hi = usd::sdf_value_vec3f_array({b.data(), 3});
    Sdf_Value longer = usd::sdf_value_vec3f_array({c.data(), 4});
    // A quarter of the way from 0 to 2 is 0.5, and likewise 1.5 and 2.5 for the other elements.
    Sdf_Value blended = usd::_lerp_sdf_value(&lo, &hi, &scratch, 0.25);
    // The blend is written to new memory from the scratch resource, because the inputs may be
    // samples that later evaluations read again.
    EXPECT_NE(blended.vec3f_array.data, a.data());
    EXPECT_NE(blended.vec3f_array.data, b.data());
    EXPECT_EQ(blended.vec3f_array.count, 3u);
    EXPECT_EQ(text(blended), "[(0.5, 0.5, 0.5), (1.5, 1.5, 1.5), (2.5, 2.5, 2.5)]");
    EXPECT_EQ(a[0].v[0], 0.0f) << "inputs stay untouched";
    Sdf_Value held = usd::_lerp_sdf_value(&lo, &longer, &scratch, 0.25);
    // A held array is not copied: the result points at the lower sample's own elements and is
    // valid only as long as they are.
    EXPECT_EQ(held.vec3f_array.data, a.data());

    // Integer samples hold through the sample table; float samples blend.
    set({0.0, 2.0}, {usd::sdf_value_i32(1), usd::sdf_value_i32(3)});
    EXPECT_EQ(at(1.0, true).value.i32, 1);
    set({0.0, 2.0}, {usd::sdf_value_f32(1.0f), usd::sdf_value_f32(3.0f)});
    EXPECT_EQ(at(1.0, true).value.f32, 2.0f);
}

// Components are stored as x, y, z, w, so {0, 0, 0, 1} is the identity rotation.
TEST(Slerp, ShortArcAndNearlyEqualQuaternions) {
    // q and -q are one rotation: the second is negated first, so the blend
    // stays at the first.
    usd::Quatd r = usd::_slerp_quatd({{0, 0, 0, 1}}, {{0, 0, 0, -1}}, 0.5);
    EXPECT_EQ(r, (usd::Quatd{{0, 0, 0, 1}}));

    // 90 degrees about Z at t = 0.5 is 45 degrees: (0, 0, sin 22.5, cos 22.5).
    const double h = std::sqrt(0.5);
    // A quaternion holds half the rotation angle, so 90 degrees is sin 45 and cos 45, both
    // sqrt(0.5). Half of that rotation has the half angle 22.5 degrees, which is pi / 8.
    r = usd::_slerp_quatd({{0, 0, 0, 1}}, {{0, 0, h, h}}, 0.5);
    EXPECT_NEAR(r.v[2], std::sin(M_PI / 8), 1e-12);
    EXPECT_NEAR(r.v[3], std::cos(M_PI / 8), 1e-12);
    // Negative dot product, written as the long way round: same answer.
    usd::Quatd r2 = usd::_slerp_quatd({{0, 0, 0, 1}}, {{0, 0, -h, -h}}, 0.5);
    // The negated end point is the same rotation, so after the sign change all four components
    // must agree with the first result.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r2.v[i], r.v[i], 1e-12);

    // 1 - dot <= 1e-6: the plain linear blend, not normalised.
    usd::Quatd a{{0, 0, 0, 1}}, b{{1e-4, 0, 0, 1}};
    // The dot product is exactly 1 here. The spherical formula divides by the sine of the angle
    // between the inputs, which goes to zero for nearly equal ones, hence the linear path.
    r = usd::_slerp_quatd(a, b, 0.5);
    EXPECT_EQ(r.v[0], 0.5e-4);
    EXPECT_EQ(r.v[3], 1.0);
    // The squared length is 1 + 2.5e-9, slightly above 1, which shows that the result was not
    // scaled back to unit length.
    EXPECT_GT(r.v[0] * r.v[0] + r.v[3] * r.v[3], 1.0);
}

// Goes through the sample table instead of calling the blend directly. The result keeps the float
// kind, so the tolerance is 1e-6 and not the 1e-12 used for doubles.
TEST_F(Samples_Fixture, QuaternionSamplesBlendInTheirOwnKind) {
    const float h = std::sqrt(0.5f);
    set({0.0, 1.0}, {usd::sdf_value_quatf({{0, 0, 0, 1}}), usd::sdf_value_quatf({{0, 0, h, h}})});
    auto r = at(0.5, true);
    ASSERT_EQ(r.value.tag, Sdf_Value_Tag::Quatf);
    EXPECT_NEAR(r.value.quatf.v[2], std::sin(M_PI / 8), 1e-6);
    EXPECT_NEAR(r.value.quatf.v[3], std::cos(M_PI / 8), 1e-6);
    set({0.0, 1.0}, {usd::sdf_value_quatf({{0, 0, 0, 1}}), usd::sdf_value_quatd({{0, 0, h, h}})});
    // Float and double quaternions do not mix, unlike float and double scalars, so the lower
    // sample comes back unchanged.
    EXPECT_EQ(at(0.5, true).value.quatf, (usd::Quatf{{0, 0, 0, 1}})) << "a mixed pair holds";
}

}  // namespace
