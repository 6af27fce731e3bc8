// The preview evaluator against the renderer's node-function library compiled
// as host C++: a node's preview must show what the render computes. Each
// case builds the node in a graph, evaluates it at a preview coordinate and
// compares with the library function on the same inputs.
//
// Remaining differences, left out of the grids on purpose:
//   - Soft Light with a negative base colour: the library takes the square
//     root of the negative value (not a number); the preview clamps it to 0.
//   - Mapping of types Vector (2) and Normal (3): the library has only the
//     point and texture forms; the preview shows both as a point mapping.
//   - Invert and hue/saturation with a factor outside [0, 1]: the preview
//     clamps the factor, the library takes what the compiled material passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graph_builder.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/nodes/node_preview.h"
#include "ui/nodes/ui_nodes_internal.h"
// The kernel library last: its address-space words are macros.
#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/node_functions.msl.h"

namespace {

using namespace ui_nodes_test;
using nodes::Node_Handle;
using ui_nodes::Rgb;

// The tolerance is 2e-5 plus 2e-5 of the expected size: a want of 0 allows 0.00002 and a want of
// 100 about 0.002, so one rule serves small and large results. A NaN from the library is matched
// by a NaN alone. A preview NaN against a finite want fails, because comparisons with NaN are
// false.
bool close(float got, float want) {
    if (std::isnan(want)) return std::isnan(got);
    // Infinity minus itself is NaN, which would fail the tolerance test below, so infinities must
    // be equal, sign included.
    if (std::isinf(want)) return got == want;
    return std::fabs(got - want) <= 2e-5f + 2e-5f * std::fabs(want);
}

// Compares three channels and leaves the library's alpha out. It uses EXPECT, so a mismatch is
// reported with its label and the surrounding grid goes on.
void expect_rgb(Rgb got, float4 want, const std::string& what) {
    for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(close(got[(size_t)c], want[c])) << what << " channel " << c << ": preview " << got[(size_t)c]
                                                    << ", library " << want[c];
}

// The node tests reach the preview through this call: output is the socket's name, u and v the
// point shown. Nodes with constant inputs are read at (0.5, 0.5); for the ramp, noise, wave and
// mapping nodes the point itself is the input under test.
Rgb eval_at(const nodes::Node_Graph& g, Node_Handle n, std::string_view output, float u, float v) {
    const float uv[2] = {u, v};
    return ui_nodes::_eval_node_color_at_uv(&g, n, output, uv, 0);
}

// GoogleTest builds a new fixture for each test, so each starts from an empty graph. Inside a test
// one node is reused across the grid and its sockets keep the last value written, so a loop has to
// write whatever it varies.
struct Kernel_Diff : ::testing::Test {
    nodes::Node_Graph graph = nodes::graph_create(nullptr);
    Node_Handle add(const nodes::Node_Schema& s) { return nodes::node_instantiate(&graph, &s); }
};

TEST_F(Kernel_Diff, MathOperationsWithTheirGuards) {
    // The 12 values serve as both operands over 40 operation numbers and two clamp settings, 11520
    // comparisons. They include zero, a number just above zero, negative whole numbers and
    // negative fractions, the inputs on which division, logarithms, roots and powers need guards.
    const float grid[] = {-2.5f, -2.0f, -1.0f, -0.5f, 0.0f, 1e-7f, 0.3f, 0.5f, 1.0f, 2.0f, 2.5f, 3.7f};
    Node_Handle m = add(nodes::CORE_MATH_SCHEMA);
    for (int clamp_flag = 0; clamp_flag < 2; ++clamp_flag) {
        value(&graph, m, "use_clamp") = nodes::socket_value_bool(clamp_flag != 0);
        for (int op = 0; op <= 39; ++op) {  // 39: beyond the list, adds
            set_int(&graph, m, "operation", op);
            for (float a : grid) {
                for (float b : grid) {
                    set_float(&graph, m, "value1", a);
                    set_float(&graph, m, "value2", b);
                    const float want = node_math(a, b, op, clamp_flag != 0);
                    // A float output comes back as a colour too; its number is read from the first
                    // channel.
                    const float got = eval_at(graph, m, "value", 0.5f, 0.5f)[0];
                    // ASSERT ends the test at the first mismatch. With EXPECT, one wrong operation
                    // could print up to 288 messages.
                    ASSERT_TRUE(close(got, want)) << "op " << op << " a " << a << " b " << b << " clamp " << clamp_flag
                                                  << ": preview " << got << ", library " << want;
                }
            }
        }
    }
}

// Turns the node's blend_type number into a library call. Mode 0 and numbers outside 1 to 18 fall
// to the plain mix, so the preview is held to the same fallback. The factor is used as given and
// the result is not clamped: both clamps are left to the caller.
float4 kernel_blend(int mode, float4 a, float4 b, float t) {
    switch (mode) {
        case 1: return blend_color_darken(a, b, t);
        case 2: return blend_color_multiply(a, b, t);
        case 3: return blend_color_burn(a, b, t);
        case 4: return blend_color_lighten(a, b, t);
        case 5: return blend_color_screen(a, b, t);
        case 6: return blend_color_dodge(a, b, t);
        case 7: return blend_color_add(a, b, t);
        case 8: return blend_color_overlay(a, b, t);
        case 9: return blend_color_soft_light(a, b, t);
        case 10: return blend_color_linear_light(a, b, t);
        case 11: return blend_color_difference(a, b, t);
        case 12: return blend_color_exclusion(a, b, t);
        case 13: return blend_color_subtract(a, b, t);
        case 14: return blend_color_divide(a, b, t);
        case 15: return blend_color_hue(a, b, t);
        case 16: return blend_color_saturation(a, b, t);
        case 17: return blend_color_color(a, b, t);
        case 18: return blend_color_value(a, b, t);
        default: return blend_color_mix(a, b, t);
    }
}

TEST_F(Kernel_Diff, BlendModesWithBothClampFlags) {
    // These are the base colours, and none has a negative channel, while the blend colours below
    // go down to -0.2. A negative triple added here would bring in the Soft Light case that the
    // grid leaves out. The 1.2 here and the 1.1 below go past white.
    const float colours[][3] = {{0.2f, 0.2f, 0.2f}, {0.9f, 0.4f, 0.1f}, {0.0f, 0.0f, 0.0f},
                                {1.0f, 1.0f, 1.0f}, {0.3f, 0.7f, 1.2f}, {0.5f, 0.25f, 0.75f}};
    const float blends[][3] = {{0.8f, 0.8f, 0.8f}, {0.1f, 0.6f, 0.9f}, {-0.2f, 0.5f, 1.1f}, {0.0f, 0.0f, 0.0f},
                               {1.0f, 0.0f, 0.0f}};
    // The two factors outside [0, 1] tell the clamp_factor settings apart: with the flag on, -0.25
    // acts as 0 and 1.25 as 1; with it off they reach the blend unchanged.
    const float factors[] = {-0.25f, 0.0f, 0.3f, 1.0f, 1.25f};
    Node_Handle m = add(nodes::CORE_MIX_COLOR_SCHEMA);
    // Mode 19 is one past the last listed mode and takes the default branch of kernel_blend.
    for (int mode = 0; mode <= 19; ++mode) {
        set_int(&graph, m, "blend_type", mode);
        for (int cf = 0; cf < 2; ++cf) {
            for (int cr = 0; cr < 2; ++cr) {
                value(&graph, m, "clamp_factor") = nodes::socket_value_bool(cf != 0);
                value(&graph, m, "clamp_result") = nodes::socket_value_bool(cr != 0);
                for (const auto& A : colours) {
                    for (const auto& B : blends) {
                        for (float f : factors) {
                            set_color(&graph, m, "a", A[0], A[1], A[2]);
                            set_color(&graph, m, "b", B[0], B[1], B[2]);
                            set_float(&graph, m, "factor", f);
                            // The library functions know nothing of the node's two flags, so the
                            // test applies them around the call, the factor before and the result
                            // after. One clamp cannot replace the other: mixing 0.2 towards 0.8 at
                            // 1.25 gives 0.95, which lies inside [0, 1], while a clamped factor
                            // gives 0.8.
                            const float t = cf ? std::clamp(f, 0.0f, 1.0f) : f;
                            float4 want = kernel_blend(mode, float4(A[0], A[1], A[2], 1), float4(B[0], B[1], B[2], 1), t);
                            if (cr) want = clamp(want, 0.0f, 1.0f);
                            // The label prints just the first channel of each colour. That
                            // identifies the row because the first channels differ within each
                            // list; keep them distinct when adding colours.
                            char what[96];
                            std::snprintf(what, sizeof what, "mode %d clamp %d/%d A %g B %g f %g", mode, cf, cr, A[0],
                                          B[0], f);
                            expect_rgb(eval_at(graph, m, "result", 0.5f, 0.5f), want, what);
                        }
                    }
                }
            }
        }
    }
}

TEST_F(Kernel_Diff, RampInterpolations) {
    Node_Handle r = add(nodes::BLENDER_COLOR_RAMP_SCHEMA);
    // Adds stops until there are four. The ASSERT inside the loop is needed: if the node refused
    // an element, the count would stand still and the loop would not end.
    while (nodes::node_count_variadic_elements(&graph, r, &nodes::BLENDER_COLOR_RAMP_SCHEMA) < 4)
        ASSERT_TRUE(nodes::node_variadic_add_element(&graph, r));
    // Floats near 0.4 are about 3e-8 apart, so adding 1e-7 still gives a larger number: the two
    // middle stops stay distinct and in ascending order.
    const float pos[4] = {0.1f, 0.4f, 0.4f + 1e-7f, 0.9f};  // the middle pair is a zero-length segment
    const float4 cols[4] = {float4(0.9f, 0.1f, 0.0f, 1), float4(0.1f, 0.8f, 0.2f, 1), float4(0.0f, 0.2f, 1.0f, 1),
                            float4(1.0f, 1.0f, 0.3f, 1)};
    char name[16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(name, sizeof name, "pos_%d", i);
        set_float(&graph, r, name, pos[i]);
        std::snprintf(name, sizeof name, "col_%d", i);
        set_color(&graph, r, name, cols[i].x, cols[i].y, cols[i].z);
    }
    for (int interp = 0; interp < 5; ++interp) {
        set_int(&graph, r, "interpolation", interp);
        // The stops' own positions come first, where the choice between two segments is decided,
        // then 101 points a hundredth apart. Points below 0.1 and above 0.9 compare what both
        // sides do beyond the end stops.
        std::vector<float> ts = {0.1f, 0.4f, 0.9f};
        for (int k = 0; k <= 100; ++k) ts.push_back((float)k / 100.0f);
        for (float t : ts) {
            ColorRampResult want;
            switch (interp) {
                case 1: want = color_ramp_rgb_constant(t, cols, pos, 4); break;
                case 2: want = color_ramp_rgb_ease(t, cols, pos, 4); break;
                case 3: want = color_ramp_rgb_cardinal(t, cols, pos, 4); break;
                case 4: want = color_ramp_rgb_bspline(t, cols, pos, 4); break;
                default: want = color_ramp_rgb_linear(t, cols, pos, 4); break;
            }
            // The ramp's factor is not set; t enters the preview as u alone. The comparison thus
            // also requires the preview to take an unlinked factor from the u coordinate.
            expect_rgb(eval_at(graph, r, "color", t, 0.5f), want.color,
                       "interpolation " + std::to_string(interp) + " t " + std::to_string(t));
        }
    }
}

TEST_F(Kernel_Diff, NoiseAndWave) {
    Node_Handle n = add(nodes::BLENDER_TEX_NOISE_SCHEMA);
    const float coords[][2] = {{0.03f, 0.97f}, {0.5f, 0.5f}, {0.71f, 0.22f}, {0.999f, 0.001f}};
    for (float detail : {0.0f, 1.5f, 2.0f, 15.0f}) {
        for (float distortion : {0.0f, 0.7f}) {
            for (int normalize = 0; normalize < 2; ++normalize) {
                set_float(&graph, n, "detail", detail);
                set_float(&graph, n, "distortion", distortion);
                // The scale, roughness and lacunarity are written again as literals in the library
                // call below, so change both places together. No vector is linked: the preview
                // works from u and v, and the library gets the same point as (u, v, 0).
                set_float(&graph, n, "scale", 3.3f);
                set_float(&graph, n, "roughness", 0.6f);
                set_float(&graph, n, "lacunarity", 2.2f);
                value(&graph, n, "normalize") = nodes::socket_value_bool(normalize != 0);
                for (const auto& c : coords) {
                    NoiseTextureResult want =
                        noise_texture(normalize != 0, float3(c[0], c[1], 0), 3.3f, detail, 0.6f, 2.2f, distortion);
                    std::string what = "noise detail " + std::to_string(detail) + " distortion " +
                                       std::to_string(distortion) + " at " + std::to_string(c[0]);
                    expect_rgb(eval_at(graph, n, "color", c[0], c[1]), want.color, what);
                    // The factor is a separate output with an evaluation of its own, so a correct
                    // colour does not prove it.
                    EXPECT_TRUE(close(eval_at(graph, n, "fac", c[0], c[1])[0], want.factor)) << what;
                }
            }
        }
    }

    Node_Handle w = add(nodes::BLENDER_TEX_WAVE_SCHEMA);
    for (int type = 0; type < 2; ++type) {
        for (int profile = 0; profile < 3; ++profile) {
            for (float distortion : {0.0f, 2.5f}) {
                set_int(&graph, w, "wave_type", type);
                set_int(&graph, w, "wave_profile", profile);
                set_float(&graph, w, "distortion", distortion);
                set_float(&graph, w, "phase_offset", 0.4f);
                set_float(&graph, w, "detail_scale", 1.7f);
                for (const auto& c : coords) {
                    // The 5.0, 2.0 and 0.5 are not written to the node above, so they have to
                    // equal the wave node's default socket values. A default changed in the schema
                    // shows up here as a mismatch.
                    WaveTextureResult want =
                        wave_texture(float3(c[0], c[1], 0), 5.0f, distortion, 2.0f, 1.7f, 0.5f, 0.4f, type, profile);
                    expect_rgb(eval_at(graph, w, "color", c[0], c[1]), want.color,
                               "wave type " + std::to_string(type) + " profile " + std::to_string(profile));
                }
            }
        }
    }
}

TEST_F(Kernel_Diff, MappingInvertGammaHueSaturation) {
    Node_Handle m = add(nodes::BLENDER_MAPPING_SCHEMA);
    value(&graph, m, "location") = nodes::socket_value_floats(0.1f, -0.2f, 0.3f);
    value(&graph, m, "rotation") = nodes::socket_value_floats(0.4f, -0.7f, 1.1f);
    value(&graph, m, "scale") = nodes::socket_value_floats(2.0f, 0.5f, 1e-8f);
    // The same numbers as the three sockets above, for the library side; the two sets must be kept
    // equal.
    const float3 loc(0.1f, -0.2f, 0.3f), rot(0.4f, -0.7f, 1.1f), sc(2.0f, 0.5f, 1e-8f);
    for (int type = 0; type < 2; ++type) {
        set_int(&graph, m, "vector_type", type);
        for (float u : {0.1f, 0.6f}) {
            float3 p(u, 0.3f, 0);
            float3 want = type == 1 ? mapping_texture(p, loc, rot, sc) : mapping_point(p, loc, rot, sc);
            Rgb got = eval_at(graph, m, "vector", u, 0.3f);
            // The allowance is 1e-4 for results up to 1 and grows with them: a component of 50 may
            // be off by 0.005.
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[(size_t)c], want[c], 1e-4f * std::max(1.0f, std::fabs(want[c])))
                    << "mapping type " << type << " component " << c;
        }
    }

    const float colours[][3] = {{0.2f, 0.5f, 0.9f}, {1.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {1.3f, 0.1f, 0.6f}};
    Node_Handle inv = add(nodes::BLENDER_INVERT_SCHEMA);
    Node_Handle gam = add(nodes::BLENDER_GAMMA_SCHEMA);
    Node_Handle hs = add(nodes::BLENDER_HUE_SATURATION_SCHEMA);
    for (const auto& c : colours) {
        const float4 c4(c[0], c[1], c[2], 1);
        for (float f : {0.0f, 0.35f, 1.0f}) {
            // On the invert, gamma and hue/saturation nodes the input and the output share the
            // name "color": set_color writes the input, eval_at reads the output.
            set_color(&graph, inv, "color", c[0], c[1], c[2]);
            set_float(&graph, inv, "factor", f);
            expect_rgb(eval_at(graph, inv, "color", 0.5f, 0.5f), node_invert(c4, f), "invert");
        }
        // The zero channels of pure red put zero under each exponent, and the 1.3 puts a base
        // above one there.
        for (float g : {0.001f, 0.45f, 1.0f, 2.2f}) {
            set_color(&graph, gam, "color", c[0], c[1], c[2]);
            set_float(&graph, gam, "gamma", g);
            expect_rgb(eval_at(graph, gam, "color", 0.5f, 0.5f), node_gamma(c4, g), "gamma " + std::to_string(g));
        }
        for (float hue : {0.0f, 0.3f, 0.5f, 0.95f}) {
            for (float sat : {0.0f, 0.6f, 1.5f}) {
                set_color(&graph, hs, "color", c[0], c[1], c[2]);
                set_float(&graph, hs, "hue", hue);
                set_float(&graph, hs, "saturation", sat);
                set_float(&graph, hs, "value", 0.8f);
                set_float(&graph, hs, "factor", 0.7f);
                // The library takes value before factor, so 0.8 and 0.7 must stay in this order to
                // match the sockets written above.
                expect_rgb(eval_at(graph, hs, "color", 0.5f, 0.5f), node_hue_value(hue, sat, 0.8f, 0.7f, c4),
                           "hue " + std::to_string(hue) + " saturation " + std::to_string(sat));
            }
        }
    }
}

// Calls the conversions directly, without a graph. It needs a suite name of its own because
// GoogleTest does not let TEST and TEST_F share one.
TEST(Kernel_Diff_Hsv, ConversionsBothWays) {
    // Three loops over these make 512 triples, among them black and the greys, where the largest
    // and smallest channel are equal and the hue has no natural value. Read as a hue, 1.0 and 1.4
    // lie at and beyond a full turn.
    const float steps[] = {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f, 1.4f};
    for (float r : steps) {
        for (float g : steps) {
            for (float b : steps) {
                Rgb got = ui_nodes::_rgb_to_hsv(r, g, b);
                float3 want = rgb_to_hsv(float3(r, g, b));
                for (int c = 0; c < 3; ++c)
                    ASSERT_TRUE(close(got[(size_t)c], want[c])) << "rgb_to_hsv " << r << " " << g << " " << b;
                // The same numbers read as hue, saturation and value.
                got = ui_nodes::_hsv_to_rgb(r, g, b);
                want = hsv_to_rgb(float3(r, g, b));
                for (int c = 0; c < 3; ++c)
                    ASSERT_TRUE(close(got[(size_t)c], want[c])) << "hsv_to_rgb " << r << " " << g << " " << b;
            }
        }
    }
}

}  // namespace
