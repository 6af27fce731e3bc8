// Constant folding: every math operation gives what the shading library's
// node_math gives at run time, so folding never changes a result.

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "material_ir_test_util.h"

// The library's function, compiled from its shading source (library_node_math.cpp).
float library_node_math(float a, float b, int op, bool clamp_result);

namespace {

using namespace mir_test;

// Holds the folding of math nodes to the shading library's results in three ways: a sweep of
// operand pairs compared with library_node_math, a table of hand-worked results compared within a
// tolerance, and small graphs whose "factor" input is evaluated through its links. The first two
// call fold_math_operation directly; the third goes through eval_static_float_input. The sweep
// compares with same_result, where two NaNs are equal whatever their bits and other values must
// share the same bits, so 0.0f and -0.0f differ although == would call them equal. The tests share
// no mutable state, so they can run in any order.
bool same_result(float x, float y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof(float)) == 0;
}

// Every operation, over operands that reach each formula's branches and edge
// cases, gives bit for bit what the library gives at run time.
TEST(MaterialIR_Fold, AgreesWithTheLibraryNodeMath) {
    // Both signs of zero, halves, values around 1e-6, huge values, infinities and NaN are listed
    // by hand, because random draws would hardly ever hit them.
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 2.5f, -2.5f, 3.0f, -3.0f,
                                 1e-7f, -1e-7f, 1e-6f, 2e-6f, 0.1f, 0.3f, 0.999f, 1.001f, 7.25f, -7.75f, 100.0f,
                                 -100.0f, 1e20f, -1e20f, 0.7853982f, 3.1415927f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    // The seed is fixed so that a failing pair comes back on the next run with the same standard
    // library.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-20.0f, 20.0f);
    for (int i = 0; i < 40; i++) values.push_back(wide(rng));
    size_t compared = 0;
    // The upper bound is the last operation, 38; a new operation needs this bound raised, as well
    // as the size of the seen array in the table test.
    for (int op = 0; op <= 38; op++) {
        for (float a : values) {
            for (float b : values) {
                for (bool clamp : {false, true}) {
                    const material_ir::Static_Float folded = material_ir::fold_math_operation(a, b, op, clamp);
                    // A refused fold ends the test here, since its value would mean nothing in the
                    // comparison; a wrong value below is only recorded, so one run lists the
                    // mismatches of all operations.
                    ASSERT_TRUE(folded.ok);
                    const float expected = library_node_math(a, b, op, clamp);
                    EXPECT_TRUE(same_result(folded.value, expected))
                        << "op " << op << " a " << a << " b " << b << " clamp " << clamp << ": folded "
                        << folded.value << ", library " << expected;
                    compared++;
                }
            }
        }
    }
    // Guards against a sweep that silently shrinks: 31 listed values and 40 random ones make 71 *
    // 71 pairs, times 39 operations and 2 clamp settings, which is 393198 comparisons.
    EXPECT_GT(compared, 100000u);
}

// One row of the table, filled by position. The clamp flag stands last so that rows without
// clamping can leave it out; one-operand rows give b as 0.
struct Fold_Case {
    int op;
    float a, b;
    float expected;
    bool clamp = false;
};

// Results worked out by hand from the operation table (f32 arithmetic); the
// Power and Round rows follow the library: a negative base with a whole
// exponent keeps its sign, a fractional one gives 0, and halves round to even.
const Fold_Case FOLD_CASES[] = {
    {0, 1.5f, 2.25f, 3.75f},
    {1, 1.5f, 2.25f, -0.75f},
    {2, 1.5f, -2.0f, -3.0f},
    {3, 3.0f, 2.0f, 1.5f},
    {3, 3.0f, 1e-7f, 0.0f},
    {4, 2.0f, 3.0f, 8.0f},
    {4, -2.0f, 3.0f, -8.0f},
    {4, -2.0f, 2.0f, 4.0f},
    {4, -2.0f, 0.5f, 0.0f},
    {4, 4.0f, 0.5f, 2.0f},
    {5, 8.0f, 2.0f, 3.0f},
    {5, 8.0f, 1.0f, std::log(8.0f)},  // ln(b) ~ 0: natural logarithm
    {5, 8.0f, -1.0f, std::log(8.0f)},
    {5, 0.0f, 2.0f, 0.0f},
    {6, 16.0f, 0, 4.0f},
    {6, -4.0f, 0, 0.0f},
    {7, 4.0f, 0, 0.5f},
    {7, 0.0f, 0, 10000.0f},  // 1 / sqrt(1e-8)
    {8, -3.5f, 0, 3.5f},
    {9, 0.0f, 0, 1.0f},
    {9, 1.0f, 0, 2.7182817f},
    {10, 1.0f, -2.0f, -2.0f},
    {11, 1.0f, -2.0f, 1.0f},
    {12, 2.0f, 3.0f, 1.0f},
    {12, 3.0f, 3.0f, 0.0f},
    {13, 2.0f, 3.0f, 0.0f},
    {13, 4.0f, 3.0f, 1.0f},
    {14, -0.1f, 0, -1.0f},
    {14, 0.0f, 0, 0.0f},
    {14, 7.0f, 0, 1.0f},
    {15, 1.0f, 1.000001f, 1.0f},
    {15, 1.0f, 1.001f, 0.0f},
    {16, 0.0f, 1.0f, 0.0f},     // far apart: plain minimum
    {16, 0.5f, 0.5f, 0.475f},   // h = 0.5: 0.5 - 0.025
    {17, 0.0f, 1.0f, 1.0f},
    {17, 0.5f, 0.5f, 0.525f},
    {18, 2.5f, 0, 2.0f},
    {18, 3.5f, 0, 4.0f},
    {18, -2.5f, 0, -2.0f},
    {18, 2.6f, 0, 3.0f},
    {19, -1.5f, 0, -2.0f},
    {20, -1.5f, 0, -1.0f},
    {21, -1.7f, 0, -1.0f},
    {21, 1.7f, 0, 1.0f},
    {22, -1.25f, 0, 0.75f},
    {23, -5.0f, 3.0f, -2.0f},
    {23, 5.0f, 0.0f, 0.0f},
    {24, -5.0f, 3.0f, 1.0f},
    {24, 5.0f, 0.0f, 0.0f},
    {25, 7.0f, 2.0f, 6.0f},
    {25, -1.0f, 2.0f, -2.0f},
    {26, 3.0f, 2.0f, 1.0f},
    {26, 5.0f, 2.0f, 1.0f},
    {26, 1.0f, 0.0f, 0.0f},
    {27, 0.0f, 0, 0.0f},
    {28, 0.0f, 0, 1.0f},
    {29, 0.7853982f, 0, 1.0f},
    {30, 2.0f, 0, 1.5707964f},
    {31, -2.0f, 0, 3.1415927f},
    {32, 1.0f, 0, 0.7853982f},
    {33, 1.0f, -1.0f, 2.3561945f},  // y = a, x = b
    {34, 1.0f, 0, 1.1752012f},
    {34, -1.0f, 0, -1.1752012f},
    {35, 1.0f, 0, 1.5430806f},
    {36, 0.5f, 0, 0.46211717f},
    {37, 180.0f, 0, 3.1415925f},
    {38, 3.1415927f, 0, 180.0f},
    // Clamped results.
    {0, 0.75f, 0.75f, 1.0f, true},
    {1, 5.0f, 2.0f, 1.0f, true},
    {1, 2.0f, 5.0f, 0.0f, true},
    {2, 0.5f, 0.5f, 0.25f, true},
};

TEST(MaterialIR_Fold, EveryOperationMatchesTheLibrary) {
    bool seen[39] = {};
    for (const Fold_Case& k : FOLD_CASES) {
        const material_ir::Static_Float r = material_ir::fold_math_operation(k.a, k.b, k.op, k.clamp);
        // Must stay fatal and ahead of the write to seen: an operation outside 0 to 38 is refused
        // here, before it could index past the array's end.
        ASSERT_TRUE(r.ok) << "op " << k.op;
        // The tolerance is absolute up to 1 and relative above it. An expected 10000 may be off by
        // 0.02, while an expected 0.475 may be off by 0.000002.
        EXPECT_NEAR(r.value, k.expected, 2e-6f * std::fmax(1.0f, std::fabs(k.expected)))
            << "op " << k.op << " a " << k.a << " b " << k.b << " clamp " << k.clamp;
        seen[k.op] = true;
    }
    // A row count would not show a gap, so coverage is checked by operation number.
    for (int op = 0; op < 39; op++) EXPECT_TRUE(seen[op]) << "no case for op " << op;

    // Outside the enumeration nothing is folded.
    EXPECT_FALSE(material_ir::fold_math_operation(1, 2, 39, false).ok);
    EXPECT_FALSE(material_ir::fold_math_operation(1, 2, 40, false).ok);
    EXPECT_FALSE(material_ir::fold_math_operation(1, 2, -1, false).ok);
    // A NaN result clamps into range.
    const material_ir::Static_Float nan_clamped =
        material_ir::fold_math_operation(std::numeric_limits<float>::quiet_NaN(), 1, 0, true);
    EXPECT_TRUE(nan_clamped.ok);
    // Which end of the range NaN goes to is left open here. A NaN that got through would fail both
    // comparisons, as any ordered comparison with NaN is false.
    EXPECT_GE(nan_clamped.value, 0.0f);
    EXPECT_LE(nan_clamped.value, 1.0f);
}

// Checks which inputs can be known without running the shader. The graph g keeps its target
// unlinked for the checks after the table; the table's cases get graphs of their own.
TEST(MaterialIR_Fold, StaticInputsThroughNetworks) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle target = add(g, nodes::CORE_CLOSURE_MIX_SCHEMA);

    struct Case {
        const char* what;
        std::function<void(nodes::Node_Graph&, nodes::Node_Handle)> build;  // feeds target's "factor"
        material_ir::Static_Float expected;
    };
    // An expected {0.0f, false} means that the input depends on something known only at run time,
    // or on an operation that does not exist.
    const Case cases[] = {
        {"less than", [](nodes::Node_Graph& h, nodes::Node_Handle t) { link(h, math(h, 12, 2, 3), "value", t, "factor"); },
         {1.0f, true}},
        {"clamped subtract",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) { link(h, math(h, 1, 5, 2, true), "value", t, "factor"); },
         {1.0f, true}},
        {"operation 40",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) { link(h, math(h, 40, 5, 2), "value", t, "factor"); },
         {0.0f, false}},
        {"noise", [](nodes::Node_Graph& h, nodes::Node_Handle t) {
             link(h, add(h, nodes::BLENDER_TEX_NOISE_SCHEMA), "fac", t, "factor");
         },
         {0.0f, false}},
        {"one-operand op ignores a linked second operand",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) {
             const nodes::Node_Handle m = math(h, 6, 16, 0);
             // The link replaces the stored 0 of value2 with noise. Square root does not read that
             // operand, so the result is still sqrt(16) = 4.
             link(h, add(h, nodes::BLENDER_TEX_NOISE_SCHEMA), "fac", m, "value2");
             link(h, m, "value", t, "factor");
         },
         {4.0f, true}},
        {"two-operand op needs its second operand",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) {
             // The same wiring with operation 0, an addition, reads value2, so the noise makes the
             // whole result unknown.
             const nodes::Node_Handle m = math(h, 0, 16, 0);
             link(h, add(h, nodes::BLENDER_TEX_NOISE_SCHEMA), "fac", m, "value2");
             link(h, m, "value", t, "factor");
         },
         {0.0f, false}},
        {"chain through reroutes, constants and invert",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) {
             const nodes::Node_Handle cf = add(h, nodes::CORE_CONSTANT_FLOAT_SCHEMA);
             // A constant node keeps its value on its output socket, so it is set there and not on
             // an input.
             out_value(h, cf, "value") = nodes::socket_value_float(0.25f);
             const nodes::Node_Handle cc = add(h, nodes::CORE_CONSTANT_COLOR_SCHEMA);
             out_value(h, cc, "color") = nodes::socket_value_floats(0, 1, 0);
             const nodes::Node_Handle inv = add(h, nodes::BLENDER_INVERT_SCHEMA);
             link(h, cc, "color", inv, "color");  // x = 0.7152, 1 - x
             // Both operands start at 0 and are replaced by links; if either link were ignored,
             // the product would be 0 instead of 0.25 * 0.2848 = 0.0712.
             const nodes::Node_Handle m = math(h, 2, 0, 0);
             link(h, reroute(h, cf, "value"), "output", m, "value1");
             link(h, inv, "color", m, "value2");
             link(h, reroute(h, m, "value"), "output", t, "factor");
         },
         {0.25f * (1.0f - 0.7152f), true}},
        {"power of a negative base follows the library",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) { link(h, math(h, 4, -2, 3), "value", t, "factor"); },
         {-8.0f, true}},
        {"round halves to even",
         [](nodes::Node_Graph& h, nodes::Node_Handle t) { link(h, math(h, 18, 0.5f, 0), "value", t, "factor"); },
         {0.0f, true}},
    };
    for (const Case& k : cases) {
        // A fresh graph for each case keeps one case's link into "factor" from reaching the next.
        nodes::Node_Graph h = nodes::graph_create(nullptr);
        const nodes::Node_Handle t = add(h, nodes::CORE_CLOSURE_MIX_SCHEMA);
        k.build(h, t);
        const material_ir::Static_Float r = material_ir::eval_static_float_input(&h, t, "factor");
        EXPECT_EQ(r.ok, k.expected.ok) << k.what;
        // The value is compared for refused cases too, so a result that is not ok must still carry
        // 0.
        EXPECT_NEAR(r.value, k.expected.value, 1e-6f) << k.what;
        // "fac" finds "factor".
        const material_ir::Static_Float alias = material_ir::eval_static_float_input(&h, t, "fac");
        EXPECT_EQ(alias.ok, r.ok) << k.what;
    }

    // A null graph, an invalid node and an input name the node does not have must each give a
    // result that is not ok, without a crash.
    EXPECT_FALSE(material_ir::eval_static_float_input(nullptr, 0, "factor").ok);
    EXPECT_FALSE(material_ir::eval_static_float_input(&g, nodes::INVALID_NODE, "factor").ok);
    EXPECT_FALSE(material_ir::eval_static_float_input(&g, target, "amount").ok);
    const material_ir::Static_Float unlinked = material_ir::eval_static_float_input(&g, target, "factor");
    EXPECT_TRUE(unlinked.ok);
    // With no link the stored value counts as static; 0.5 is the schema's default for the factor.
    EXPECT_FLOAT_EQ(unlinked.value, 0.5f);
    // "val" finds "value", like the other float readers.
    const nodes::Node_Handle hue = add(g, nodes::BLENDER_HUE_SATURATION_SCHEMA);
    // Set explicitly, so that reading 0.75 back shows that the short name reached this very
    // socket.
    value(g, hue, "value") = nodes::socket_value_float(0.75f);
    const material_ir::Static_Float val = material_ir::eval_static_float_input(&g, hue, "val");
    EXPECT_TRUE(val.ok);
    EXPECT_FLOAT_EQ(val.value, 0.75f);
    EXPECT_FLOAT_EQ(material_ir::resolve_float_input(&g, hue, "val"), 0.75f);
}

}  // namespace
