// Node previews: the CPU evaluator, the closure ball, the thumbnail cache and
// the per-frame driver with an in-memory preview pool.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "graph_builder.h"
#include "image/deflate.h"
#include "image/image_load.h"
#include "image/png_writer.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "preview_pool_stub.h"
#include "support/corpus.h"
#include "ui/nodes/node_preview.h"
#include "ui/nodes/ui_nodes_internal.h"
#include "ui/nodes/ui_types.h"
#include "support/test_sandbox.h"

namespace {

using namespace ui_nodes;
using namespace ui_nodes_test;
using nodes::Node_Handle;

// An encoded PNG in memory.
struct Png_Bytes {
    // Owned by this object: the constructor fills it and the destructor frees it. Spans from
    // bytes() point into it, so a Texture_Catalog_Entry holding one must not be used after the
    // Png_Bytes is gone.
    image::Byte_Buffer buffer;
    Png_Bytes(int64_t w, int64_t h, std::span<const uint8_t> rgba) {
        EXPECT_TRUE(image::encode_png_to_memory(w, h, rgba, &buffer));
    }
    ~Png_Bytes() { image::byte_buffer_free(&buffer); }
    std::span<const uint8_t> bytes() const { return {buffer.data, buffer.size}; }
};

// Starts at depth 0, the last argument, so the evaluation has its whole link budget. Tests of
// scalar outputs read the value from channel 0.
Rgb eval(const nodes::Node_Graph& g, Node_Handle n, std::string_view output, float u, float v) {
    const float uv[2] = {u, v};
    return _eval_node_color_at_uv(&g, n, output, uv, 0);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own graph and node
// handles from one test mean nothing in another.
struct Preview_Fixture : ::testing::Test {
    nodes::Node_Graph graph = nodes::graph_create(nullptr);
    Node_Handle add(const nodes::Node_Schema& schema) { return nodes::node_instantiate(&graph, &schema); }
};

// ---------------------------------------------------------------------------
// Evaluator.

TEST_F(Preview_Fixture, MathFollowsTheRenderersLibrary) {
    struct Case {
        int op;
        float a, b, want;
    };
    // The two remainders differ only for negative input: -5 - 3 * trunc(-5/3) = -5 + 3 = -2, but
    // -5 - 3 * floor(-5/3) = -5 + 6 = 1. Ping-pong runs up to 3 and back down, so 5 lands at 6 - 5
    // = 1.
    const Case cases[] = {
        {3, 1, 0, 0},         // divide by zero: black
        {4, -2, 0.5f, 0},     // negative base, fractional power
        {4, -2, 2, 4},        // negative base, integral power keeps the maths
        {4, -2, 3, -8},
        {18, 2.5f, 0, 2},     // halves to even
        {18, -3.5f, 0, -4},
        {23, -5, 3, -2},      // remainder with the sign of a
        {24, -5, 3, 1},       // wrap
        {26, 5, 3, 1},        // ping-pong
        {99, 2, 3, 5},        // unknown operations add
    };
    // One node serves all rows. Each row overwrites operation, value1 and value2, so no value
    // carries over from the row before.
    Node_Handle m = add(nodes::CORE_MATH_SCHEMA);
    for (const Case& c : cases) {
        set_int(&graph, m, "operation", c.op);
        set_float(&graph, m, "value1", c.a);
        set_float(&graph, m, "value2", c.b);
        EXPECT_FLOAT_EQ(eval(graph, m, "value", 0.5f, 0.5f)[0], c.want) << "op " << c.op;
    }
    // use_clamp limits the result to [0, 1].
    set_int(&graph, m, "operation", 0);
    // value1 and value2 still hold 2 and 3 from the last row, so the sum of 5 is cut to 1.
    value(&graph, m, "use_clamp") = nodes::socket_value_bool(true);
    EXPECT_FLOAT_EQ(eval(graph, m, "value", 0.5f, 0.5f)[0], 1);
}

TEST_F(Preview_Fixture, AddChainStopsFollowingLinksAtDepthTwelve) {
    // 14 add nodes, each feeding input "a" of the next; every stored "a" is
    // 100 and every "b" 1. The node reached at depth 12 reads its stored "a".
    std::vector<Node_Handle> chain;
    for (int i = 0; i < 14; ++i) {
        Node_Handle n = add(nodes::CORE_ADD_FLOAT_SCHEMA);
        set_float(&graph, n, "a", 100);
        set_float(&graph, n, "b", 1);
        // A followed link replaces the stored "a", so the 100 can enter the sum only where the
        // evaluator stops following links.
        if (!chain.empty()) connect(&graph, chain.back(), "result", n, "a");
        chain.push_back(n);
    }
    // The nodes at depths 0 to 12, chain[13] down to chain[1], add 1 each, and chain[1] falls back
    // on its stored 100 although it is linked. One link more would give 114, one fewer 112.
    EXPECT_FLOAT_EQ(eval(graph, chain.back(), "result", 0.5f, 0.5f)[0], 100 + 13);  // 12 links followed
    // Starting one node earlier puts chain[0] at depth 12. It has no input link, so the limit cuts
    // nothing off and the sum is again 113.
    EXPECT_FLOAT_EQ(eval(graph, chain[12], "result", 0.5f, 0.5f)[0], 100 + 13);     // all 12 links followed
}

TEST_F(Preview_Fixture, ValueCutByTheDepthLimitIsNotMemoised) {
    // r.a <- c1 <- ... <- c11 <- x <- y and r.b <- x. Through "a", x sits at
    // depth 12 and cannot follow its link to y (50); through "b" it can.
    Node_Handle y = add(nodes::CORE_ADD_FLOAT_SCHEMA);
    set_float(&graph, y, "a", 50);
    Node_Handle x = add(nodes::CORE_ADD_FLOAT_SCHEMA);
    set_float(&graph, x, "a", 7);
    connect(&graph, y, "result", x, "a");
    Node_Handle prev = x;
    // Eleven nodes between x and r put x at depth 12 when r is at depth 0. Their "b" stays at its
    // default, which has to be 0 for the sums below to hold.
    for (int i = 0; i < 11; ++i) {
        Node_Handle c = add(nodes::CORE_ADD_FLOAT_SCHEMA);
        connect(&graph, prev, "result", c, "a");
        prev = c;
    }
    Node_Handle r = add(nodes::CORE_ADD_FLOAT_SCHEMA);
    connect(&graph, prev, "result", r, "a");
    connect(&graph, x, "result", r, "b");

    // The reference value, evaluated before the memo is installed: x gives 7 through "a", where it
    // is cut off, and 50 through "b", where it sits at depth 1.
    const float without_memo = eval(graph, r, "result", 0.5f, 0.5f)[0];
    EXPECT_FLOAT_EQ(without_memo, 7 + 50);
    // With a memo the result is the same whichever path reaches x first:
    // evaluate r directly, and after x was kept from a shallow evaluation.
    std::vector<Preview_Memo_Entry> memo(graph.nodes.size());
    // The evaluator works on this vector's own storage, which is why the test can inspect memo[x]
    // afterwards and clear entries in place without installing the memo again.
    _active_preview_memo = memo;
    EXPECT_FLOAT_EQ(eval(graph, r, "result", 0.5f, 0.5f)[0], without_memo);
    // Evaluating r computes x twice, as 7 at depth 12 and as 50 at depth 1. Only the 50 may be
    // stored: had the 7 been kept and reused for "b", r would be 14.
    EXPECT_EQ(memo[x].output, "result");  // the full value of x was kept
    EXPECT_FLOAT_EQ(memo[x].color[0], 50);
    // Forget everything, so that the next evaluation can put x into the memo before r is reached.
    std::fill(memo.begin(), memo.end(), Preview_Memo_Entry{});
    EXPECT_FLOAT_EQ(eval(graph, x, "result", 0.5f, 0.5f)[0], 50);
    // The memo now holds 50 for x, but at depth 12 the evaluator still has to produce the cut
    // value 7. Taking the kept 50 there would make r 100 instead of 57.
    EXPECT_FLOAT_EQ(eval(graph, r, "result", 0.5f, 0.5f)[0], without_memo);
    EXPECT_FLOAT_EQ(eval(graph, r, "result", 0.5f, 0.5f)[0], without_memo);  // r itself kept
    // The memo variable outlives this test while the vector does not, so it is emptied before the
    // vector goes out of scope.
    _active_preview_memo = {};
}

TEST_F(Preview_Fixture, InputLookupCaseAndAliases) {
    Node_Handle ramp = add(nodes::BLENDER_COLOR_RAMP_SCHEMA);  // has "fac"
    Node_Handle mix = add(nodes::CORE_MIX_COLOR_SCHEMA);       // has "factor"
    Node_Handle tex = add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);  // has "uv"
    Node_Handle noise = add(nodes::BLENDER_TEX_NOISE_SCHEMA);    // has "vector"
    struct Case {
        Node_Handle node;
        const char* asked;
        const char* found;
    };
    // Lookup ignores case, and two pairs of names stand for each other in both directions: "fac"
    // with "factor", and "uv" with "vector". The identifier found is the node's own spelling, not
    // the one asked for.
    const Case cases[] = {
        {ramp, "Fac", "fac"},      {ramp, "factor", "fac"}, {mix, "fac", "factor"},
        {mix, "FACTOR", "factor"}, {tex, "vector", "uv"},   {noise, "uv", "vector"},
    };
    for (const Case& c : cases) {
        nodes::Socket_Handle s = _preview_find_input(&graph, c.node, c.asked);
        // Has to stop the test here, because the next line passes the handle to socket_get.
        ASSERT_NE(s, nodes::INVALID_SOCKET) << c.asked;
        EXPECT_EQ(nodes::socket_get(&graph, s).identifier, c.found) << c.asked;
    }
    // A prefix such as "Fa" is no match. An alias also helps only when the node has the other name
    // of the pair, which the ramp does not for "uv".
    EXPECT_EQ(_preview_find_input(&graph, mix, "Fa"), nodes::INVALID_SOCKET);
    EXPECT_EQ(_preview_find_input(&graph, ramp, "uv"), nodes::INVALID_SOCKET);
}

TEST_F(Preview_Fixture, LinkedFloatReadsRedOrLuminanceBySourceIdentifier) {
    // An unknown node previews as (u, v, 0.5); its outputs differ only by name.
    Node_Handle src = nodes::node_create(&graph, nodes::node_type_id("acme", "colour_source"));
    nodes::node_add_output(&graph, src, nodes::Socket_Type::Color_RGB, "color", {});
    nodes::node_add_output(&graph, src, nodes::Socket_Type::Color_RGB, "alpha", {});
    // With these weights the luminance is 0.05315 + 0.5364 + 0.0361 = 0.62565, far enough from the
    // red value of 0.25 to show which of the two rules was applied.
    const float u = 0.25f, v = 0.75f, luma = 0.2126f * u + 0.7152f * v + 0.0722f * 0.5f;
    struct Case {
        const char* output;
        float want;
    };
    // Both outputs have the same type and the same colour, so only the identifier can make the
    // difference: "color" is reduced to luminance, "alpha" is read from the red channel.
    for (const Case& c : {Case{"color", luma}, Case{"alpha", u}}) {
        Node_Handle m = add(nodes::CORE_MATH_SCHEMA);  // Add: value1 + 0
        set_float(&graph, m, "value2", 0);
        connect(&graph, src, c.output, m, "value1");
        EXPECT_NEAR(eval(graph, m, "value", u, v)[0], c.want, 1e-6) << c.output;
    }
}

TEST_F(Preview_Fixture, ImageTexturePlaceholderAndThumbnail) {
    Node_Handle tex = add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    set_int(&graph, tex, "texture_index", -1);
    // 6 x 6 checker over the coordinate: cell (1, 4) is odd, (1, 3) even.
    for (auto [u, v] : {std::pair{0.2f, 0.7f}, std::pair{0.2f, 0.6f}}) {
        // At (0.2, 0.7) the cells are floor(1.2) = 1 and floor(4.2) = 4, an odd sum, so c is 0.35
        // and the colour (0.07, 0.245, 0.315). At (0.2, 0.6) the sum 1 + 3 is even and c is 0.85.
        float c = ((int)std::floor(6 * u) + (int)std::floor(6 * v)) % 2 ? 0.35f : 0.85f;
        Rgb got = eval(graph, tex, "color", u, v);
        EXPECT_NEAR(got[0], std::max(u, 0.15f) * c, 1e-6);
        EXPECT_NEAR(got[1], v * c, 1e-6);
        EXPECT_NEAR(got[2], c * (1 - 0.5f * u), 1e-6);
    }
    // An index within the lent catalogue samples its thumbnail.
    const uint8_t red[4] = {255, 0, 0, 255};
    Png_Bytes png(1, 1, red);
    Texture_Catalog_Entry entries[1];
    entries[0].slot_index = 0;
    // A view into png's buffer, so png has to stay alive for as long as the catalogue is lent to
    // the evaluator.
    entries[0].bytes = png.bytes();
    set_int(&graph, tex, "texture_index", 0);
    _active_preview_textures = entries;
    Rgb got = eval(graph, tex, "color", 0.3f, 0.3f);
    // The catalogue is a local array, so the loan ends as soon as the evaluation is done and no
    // later test can read through it.
    _active_preview_textures = {};
    // Pure red makes the check independent of colour decoding: 255 becomes 1 and 0 stays 0 whether
    // the pixels count as encoded or linear.
    EXPECT_FLOAT_EQ(got[0], 1);
    EXPECT_FLOAT_EQ(got[1], 0);
    // Outside the catalogue: the placeholder again.
    set_int(&graph, tex, "texture_index", 1);
    _active_preview_textures = entries;
    got = eval(graph, tex, "color", 0.3f, 0.3f);
    _active_preview_textures = {};
    // Both cells are floor(1.8) = 1, an even sum, so blue is 0.85 * 0.85 = 0.7225. The red
    // thumbnail would have given 0, which tells the two sources apart.
    EXPECT_NEAR(got[2], 0.85f * (1 - 0.15f), 1e-6);
}

TEST_F(Preview_Fixture, UnsupportedTypesShowTheCoordinate) {
    for (const nodes::Node_Schema* s : {&nodes::BLENDER_RGB_CURVE_SCHEMA, &nodes::MTLX_PLACE2D_VECTOR2_SCHEMA,
                                        &nodes::CORE_REROUTE_SCHEMA, &nodes::CORE_CLOSURE_DIFFUSE_SCHEMA}) {
        Node_Handle n = add(*s);
        Rgb c = eval(graph, n, "color", 0.25f, 0.5f);
        EXPECT_EQ(c, (Rgb{0.25f, 0.5f, 0.5f})) << s->name;
    }
    // A handle that names no node, be it the invalid one or one past the end of the array, gives
    // mid grey. At (0.1, 0.1) the coordinate colour would be (0.1, 0.1, 0.5), so the two fallbacks
    // cannot be confused.
    EXPECT_EQ(eval(graph, nodes::INVALID_NODE, "x", 0.1f, 0.1f), (Rgb{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(eval(graph, 1000, "x", 0.1f, 0.1f), (Rgb{0.5f, 0.5f, 0.5f}));
}

TEST_F(Preview_Fixture, NoiseChannelsAreTheFractalSumsAtOffsetPositions) {
    // The three channels are computed together; each must equal the single
    // fractal sum at p, p + 1 and p + 2 exactly.
    Node_Handle n = add(nodes::BLENDER_TEX_NOISE_SCHEMA);
    // The expected value below is the clamped raw sum, so the node must not normalise its result.
    value(&graph, n, "normalize") = nodes::socket_value_bool(false);
    for (float detail : {0.0f, 2.7f, 15.0f}) {
        set_float(&graph, n, "detail", detail);
        for (float scale : {5.0f, -3.3f, 4e7f}) {
            set_float(&graph, n, "scale", scale);
            for (auto [u, v] : {std::pair{0.13f, 0.87f}, std::pair{0.5f, 0.5f}, std::pair{0.99f, 0.02f}}) {
                Rgb got = eval(graph, n, "color", u, v);
                for (int k = 0; k < 3; ++k) {
                    const float o = (float)k;
                    // The offset is added after scaling, in single precision. At v = 0.87 and
                    // scale 4e7 the product is 3.48e7, where floats are 4 apart and an offset of 1
                    // is rounded away. The shared computation has to round in the same way, since
                    // the comparison is exact.
                    const float want =
                        std::clamp(_fbm_noise_3d(u * scale + o, v * scale + o, 0 * scale + o, detail, 0.5f, 2.0f), 0.0f, 1.0f);
                    EXPECT_EQ(got[(size_t)k], want) << "detail " << detail << " scale " << scale << " channel " << k;
                }
            }
        }
    }
}

TEST_F(Preview_Fixture, HugeAndNanCoordinatesFromLinksStayDefined) {
    // A mapping scaled far out (or to NaN) feeds a noise and a placeholder
    // texture: checker and noise cells must not convert such values to int.
    Node_Handle map = add(nodes::BLENDER_MAPPING_SCHEMA);
    Node_Handle noise = add(nodes::BLENDER_TEX_NOISE_SCHEMA);
    Node_Handle tex = add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    set_int(&graph, tex, "texture_index", -1);
    connect(&graph, map, "vector", noise, "vector");
    connect(&graph, map, "vector", tex, "uv");
    // In C++, converting a float to int is undefined when the value does not fit or is NaN. These
    // scales reach the cell computations through the links, with magnitudes near 1e30.
    for (float s : {3e30f, -3e30f, std::nanf("")}) {
        value(&graph, map, "scale") = nodes::socket_value_floats(s, s, s);
        Rgb n = eval(graph, noise, "color", 0.3f, 0.6f);
        Rgb t = eval(graph, tex, "color", 0.3f, 0.6f);
        // For NaN the evaluations only have to return, and nothing is asked of the colours. For
        // finite scales the noise must still lie in [0, 1].
        if (!std::isnan(s)) {
            for (float c : n) EXPECT_TRUE(c >= 0 && c <= 1) << s;
            // Blue is c * (1 - 0.5 * u), so a u near 9e29 gives about 4e29, which is huge but well
            // inside the range of a float.
            EXPECT_TRUE(std::isfinite(t[2])) << s;
        }
    }
}

TEST_F(Preview_Fixture, RampGradientsAndStops) {
    Node_Handle ramp = add(nodes::BLENDER_COLOR_RAMP_SCHEMA);
    // Default element groups spread from black to white.
    ASSERT_NE(nodes::socket_find_by_identifier(&graph, ramp, false, "pos_1"), nodes::INVALID_SOCKET);
    set_float(&graph, ramp, "pos_0", 0);
    set_color(&graph, ramp, "col_0", 0, 0, 0);
    set_float(&graph, ramp, "pos_1", 1);
    set_color(&graph, ramp, "col_1", 1, 1, 1);
    // With black at 0 and white at 1, linear interpolation returns the position itself, and the
    // position is u.
    for (float u : {0.1f, 0.5f, 0.9f}) EXPECT_NEAR(eval(graph, ramp, "color", u, 0.5f)[0], u, 1e-6);
    set_int(&graph, ramp, "interpolation", 1);  // Constant: the first colour left of the second stop
    for (float u : {0.1f, 0.5f, 0.99f}) EXPECT_EQ(eval(graph, ramp, "color", u, 0.5f)[0], 0) << u;

    // More than 16 stops are all read.
    while (nodes::node_variadic_add_element(&graph, ramp)) {
    }
    const int n = (int)nodes::node_count_variadic_elements(&graph, ramp, &nodes::BLENDER_COLOR_RAMP_SCHEMA);
    // The check below proves something only if there are stops beyond the sixteenth.
    ASSERT_GT(n, 16);
    char name[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "pos_%d", i);
        set_float(&graph, ramp, name, (float)i / (float)(n - 1));
        std::snprintf(name, sizeof name, "col_%d", i);
        // Stops 0 to 19 are black and the later ones red, so an evaluator that read only the first
        // 16 stops would return 0 at the end of the ramp.
        set_color(&graph, ramp, name, i >= 20 ? 1.0f : 0.0f, 0, 0);
    }
    set_int(&graph, ramp, "interpolation", 1);
    // 0.995 lies between the last two stops, and Constant takes the left one. With 32 stops, for
    // example, that would be stop 30 at 30/31 = 0.968, which is red.
    EXPECT_EQ(eval(graph, ramp, "color", 0.995f, 0.5f)[0], 1);
}

// Golden 64 x 64 previews, checked byte for byte within one step of
// rounding. LMK_UPDATE_GOLDEN=1 writes them anew.
void expect_golden(const nodes::Node_Graph& g, Node_Handle n, std::string_view output, const char* name,
                   bool ball = false) {
    std::vector<uint8_t> px(64 * 64 * 4);
    evaluate_node_preview_pixels(&g, n, output, ball, px.data());
    const std::string golden = std::string(LMK_SOURCE_DIR) + "/tests/data/ui_nodes/" + name + ".png";
    // Written on every run and before any comparison, so a failing preview leaves an image that
    // can be set beside its golden.
    const std::string written = lmk_test::output_file(std::string(name) + ".png");
    ASSERT_TRUE(image::write_png_rgba(written, 64, 64, px));
    // An update run does not return early: it goes on to load the new golden and compare, which
    // also checks that the file reads back with the same pixels.
    if (std::getenv("LMK_UPDATE_GOLDEN") != nullptr) {
        std::filesystem::create_directories(std::filesystem::path(golden).parent_path());
        ASSERT_TRUE(image::write_png_rgba(golden, 64, 64, px));
    }
    image::Image want = {};
    ASSERT_TRUE(image::load_image_from_file_into(golden, &want, nullptr)) << golden;
    // The loop below indexes want.pixels by the size of px, so both dimensions have to be
    // confirmed first.
    ASSERT_EQ(want.width, 64);
    ASSERT_EQ(want.height, 64);
    int worst = 0;
    // Covers all four channels, alpha included, and keeps the largest difference, so a single byte
    // that is off by 2 fails the whole preview.
    for (size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs((int)px[i] - (int)want.pixels[i]));
    EXPECT_LE(worst, 1) << name;
    image::image_free(&want);
}

TEST_F(Preview_Fixture, GoldenPreviews) {
    Node_Handle noise = add(nodes::BLENDER_TEX_NOISE_SCHEMA);
    set_float(&graph, noise, "detail", 3.5f);
    expect_golden(graph, noise, "color", "noise_color");

    Node_Handle ramp = add(nodes::BLENDER_COLOR_RAMP_SCHEMA);
    // Adds the element group that holds pos_2 and col_2, which are set below.
    nodes::node_variadic_add_element(&graph, ramp);
    set_float(&graph, ramp, "pos_0", 0.1f);
    set_color(&graph, ramp, "col_0", 0.9f, 0.2f, 0.1f);
    set_float(&graph, ramp, "pos_1", 0.5f);
    set_color(&graph, ramp, "col_1", 0.1f, 0.8f, 0.3f);
    set_float(&graph, ramp, "pos_2", 0.9f);
    set_color(&graph, ramp, "col_2", 0.2f, 0.3f, 1.0f);
    set_int(&graph, ramp, "interpolation", 3);
    expect_golden(graph, ramp, "color", "ramp_cardinal");

    // A colour mix whose factor comes from a maths chain over the coordinate.
    Node_Handle coord = add(nodes::BLENDER_TEX_COORD_SCHEMA);
    Node_Handle sine = add(nodes::CORE_MATH_SCHEMA);
    set_int(&graph, sine, "operation", 27);
    Node_Handle times = add(nodes::CORE_MATH_SCHEMA);
    set_int(&graph, times, "operation", 2);
    set_float(&graph, times, "value2", 12);
    Node_Handle mix = add(nodes::CORE_MIX_COLOR_SCHEMA);
    set_color(&graph, mix, "a", 0.05f, 0.1f, 0.4f);
    set_color(&graph, mix, "b", 1.0f, 0.7f, 0.2f);
    set_int(&graph, mix, "blend_type", 5);  // Screen
    // The links run from coord through times and sine to mix, so the factor is the sine of 12
    // times the coordinate. It can be negative, which makes this golden depend on how the mix
    // treats a factor outside [0, 1].
    connect(&graph, coord, "uv", times, "value1");
    connect(&graph, times, "value", sine, "value1");
    connect(&graph, sine, "value", mix, "factor");
    expect_golden(graph, mix, "result", "mix_from_maths");

    // The ball of an OpenPBR surface whose base colour is a noise texture.
    Node_Handle pbr = add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    set_float(&graph, pbr, "coat_weight", 0.5f);
    // This is the noise node from the first golden, with its detail of 3.5, so changing that
    // setting alters both images.
    connect(&graph, noise, "color", pbr, "base_color");
    expect_golden(graph, pbr, "", "ball_openpbr_noise", true);
}

// ---------------------------------------------------------------------------
// Closure ball.

TEST_F(Preview_Fixture, BallParametersOfAClosureMix) {
    Node_Handle diffuse = add(nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    set_color(&graph, diffuse, "color", 1, 0, 0);
    Node_Handle metal = add(nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA);
    set_color(&graph, metal, "color", 1, 1, 1);
    Node_Handle mix = add(nodes::CORE_CLOSURE_MIX_SCHEMA);
    // Weights closure_a by 0.75 and closure_b by 0.25. Green becomes 0.75 * 0 + 0.25 * 1 = 0.25,
    // while red is 1 on both sides and stays 1. Metalness is 0.25 because only the conductor
    // contributes to it.
    set_float(&graph, mix, "factor", 0.25f);
    connect(&graph, diffuse, "bsdf", mix, "closure_a");
    connect(&graph, metal, "bsdf", mix, "closure_b");
    Node_Handle reroute = add(nodes::CORE_REROUTE_SCHEMA);
    Node_Handle out_node = add(nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    connect(&graph, mix, "closure", reroute, "input");
    connect(&graph, reroute, "output", out_node, "surface");

    const float uv[2] = {0.5f, 0.5f};
    // Starting at the output node must give the same parameters as starting at the mix: the walk
    // passes through the surface input and the reroute without changing them.
    for (Node_Handle root : {mix, out_node}) {
        Closure_Ball_Params p = _extract_closure_ball_params(&graph, root, 0, uv);
        EXPECT_FLOAT_EQ(p.base_color[0], 1) << root;
        EXPECT_FLOAT_EQ(p.base_color[1], 0.25f) << root;
        EXPECT_FLOAT_EQ(p.base_color[2], 0.25f) << root;
        EXPECT_FLOAT_EQ(p.metalness, 0.25f) << root;
    }

    const Closure_Ball_Params neutral;
    Node_Handle unknown = nodes::node_create(&graph, nodes::node_type_id("acme", "closure"));
    // Three ways to end at the neutral parameters: a type that is no known closure, a walk that
    // starts beyond its depth limit, and a handle without a node. The red diffuse at depth 9 shows
    // that the limit wins over a valid closure.
    for (auto [node, depth] : {std::pair{unknown, 0}, std::pair{diffuse, 9}, std::pair{nodes::INVALID_NODE, 0}}) {
        Closure_Ball_Params p = _extract_closure_ball_params(&graph, node, depth, uv);
        EXPECT_EQ(std::memcmp(&p, &neutral, sizeof p), 0) << node << " at depth " << depth;
    }
    // Pins the defaults themselves. The comparison above is made against the same defaults and
    // would not notice if they changed.
    EXPECT_FLOAT_EQ(neutral.specular_roughness, 0.25f);
    EXPECT_FLOAT_EQ(neutral.coat_roughness, 0.08f);
}

TEST_F(Preview_Fixture, BallEdgeIsAntialiasedAgainstTheChecker) {
    // A bright emission saturates the tone curve: the ball itself is white.
    Node_Handle e = add(nodes::CORE_CLOSURE_EMISSION_SCHEMA);
    set_float(&graph, e, "luminance", 1e6f);
    // x = 2u - 1 on the horizontal axis; u = 0.92 is the disc's edge.
    Rgb edge = _closure_ball_pixel(&graph, e, 0.92f, 0.5f);
    EXPECT_FLOAT_EQ(edge[0], 0.11f);  // floor(7.36) + floor(4) is odd
    EXPECT_FLOAT_EQ(edge[2], 0.12f);
    Rgb inside = _closure_ball_pixel(&graph, e, 0.91f, 0.5f);
    // u = 0.91 gives x = 0.82, which is 0.02 inside the edge. The expected coverage of 0.64 equals
    // 0.02 / (2/64), an edge one pixel wide in a 64-pixel preview. Red is then 0.0396 + 0.64 =
    // 0.6796, mixed from the final display values.
    EXPECT_NEAR(inside[0], 0.11f * 0.36f + 0.64f, 2e-3);
    EXPECT_NEAR(inside[2], 0.12f * 0.36f + 0.64f, 2e-3);
}

TEST_F(Preview_Fixture, BallCentreMatchesTheStudioFormulas) {
    // Neutral parameters (a node that is no closure) at the centre: N = V = (0, 0, 1).
    Node_Handle n = add(nodes::CORE_MATH_SCHEMA);
    const double pi = 3.14159265358979323846;
    // Cosines between the normal and the two light directions, then between the normal and the
    // half vectors. As V equals N, each half-vector cosine follows from its light: sqrt((1 +
    // 0.5891463) / 2) = 0.89138836.
    const double nl1 = 0.5891463, nl2 = 0.69972014, nh1 = 0.89138836, nh2 = 0.9218785;
    // Smoothstep at t = 1/3, so sky is 1/9 * 7/3 = 0.259. The normal has no vertical part here, so
    // up weighs the upper and lower ambient colours equally; red ambient, for example, is (0.22 +
    // 0.07) / 2 = 0.145.
    const double t = 0.2 / 0.6, sky = t * t * (3 - 2 * t), up = 0.5;
    const double key[3] = {1.25, 1.22, 1.18}, fill[3] = {0.35, 0.40, 0.50};
    const double r = 0.25, k = (r + 1) * (r + 1) / 8, alpha = r * r, a2 = alpha * alpha;
    // The Schlick form of the GGX shadowing term. For x = 1 it is exactly 1, so the view direction
    // takes nothing away at the centre of the ball.
    auto g1 = [&](double x) { return x / (k + x * (1 - k)); };
    auto d = [&](double h) {
        double q = h * h * (a2 - 1) + 1;
        return a2 / (pi * q * q);
    };
    const double f0 = 0.04;  // ((1.5 - 1) / (1.5 + 1))^2
    // The denominator 4 * (N.L) * (N.V) shortens to 4 * nl1 because N.V is 1. The leading nl1 is
    // the cosine of the incoming light and cancels against it.
    const double s1 = nl1 * g1(nl1) * g1(1) * d(nh1) / (4 * nl1) * 1.45;
    const double s2 = nl2 * g1(nl2) * g1(1) * d(nh2) / (4 * nl2) * 0.35;
    const double tint1[3] = {1, 0.98, 0.95}, tint2[3] = {0.7, 0.8, 1.0};
    const double env_hi[3] = {0.65, 0.70, 0.80}, env_lo[3] = {0.08, 0.08, 0.10};
    const double amb_hi[3] = {0.22, 0.24, 0.28}, amb_lo[3] = {0.07, 0.07, 0.09};
    Rgb got = _closure_ball_pixel(&graph, n, 0.5f, 0.5f);
    for (int c = 0; c < 3; ++c) {
        double e = key[c] * nl1 / pi + fill[c] * nl2 / pi + amb_hi[c] * up + amb_lo[c] * (1 - up);
        double diffuse = e * 0.8;
        double env = (env_hi[c] * sky + env_lo[c] * (1 - sky)) * (1 - 0.65 * r) * 0.25;
        double col = diffuse + f0 * (env + s1 * tint1[c] + s2 * tint2[c]);
        // A filmic tone curve, clamped to [0, 1]. It has to come before the sRGB encoding on the
        // next line, which expects display values in that range.
        double tm = std::clamp(col * (2.51 * col + 0.03) / (col * (2.43 * col + 0.59) + 0.14), 0.0, 1.0);
        double enc = tm <= 0.0031308 ? 12.92 * tm : 1.055 * std::pow(tm, 1 / 2.4) - 0.055;
        EXPECT_NEAR(got[(size_t)c], enc, 1e-4) << "channel " << c;
    }
}

// ---------------------------------------------------------------------------
// Thumbnails.

struct Thumb_Fixture : ::testing::Test {
    // The thumbnail cache outlives a single test. Without this reset, entries from earlier tests
    // could produce hits, and the cursor checks, which count the slots taken, would depend on test
    // order.
    void SetUp() override {
        for (Preview_Tex_Thumb& t : _preview_tex_thumb_cache) t.valid = 0;
        _preview_tex_thumb_cursor = 0;
    }
};

TEST_F(Thumb_Fixture, CorpusFilesDownsampleByNearestSample) {
    LMK_NEED_CORPUS();
    const char* files[] = {
        "png/basn2c16.png",  // 16 bits per channel
        "png/basn3p08.png",  // palette
        "png/basn4a08.png",  // grey and alpha
        "png/basn0g16.png",  // 16-bit grey
        "exr/TestImages/WideColorGamut.exr",  // half floats
        "exr/TestImages/stripes.exr",
        "exr/ScanLines/Carrots.exr",
    };
    int64_t slot = 0;
    for (const char* f : files) {
        const std::string path = lmk_test::corpus_path(f);
        Texture_Catalog_Entry e;
        // Each file gets its own slot index, which is part of what tells catalogue entries apart.
        e.slot_index = slot++;
        e.path = path;
        Thumb_Result r = _get_or_decode_preview_tex_thumb(&e);
        ASSERT_TRUE(r.ok) << f;
        ASSERT_NE(r.thumb, nullptr);
        image::Image img = {};
        ASSERT_TRUE(image::load_image_from_file_into(path, &img, nullptr)) << f;
        // The comparison below reads four bytes per pixel, so the 16-bit and half-float files must
        // have been loaded as 8-bit RGBA.
        ASSERT_EQ(img.pixel_type, image::Image_Pixel_Type::U8) << f;
        for (int j : {0, 17, 63}) {
            for (int i : {0, 31, 63}) {
                // Thumbnail column i takes source column floor(width * i / 64). For a width of 32,
                // columns 0, 31 and 63 read source columns 0, 15 and 31.
                const int64_t sx = std::min(img.width * i / 64, img.width - 1);
                const int64_t sy = std::min(img.height * j / 64, img.height - 1);
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(r.thumb->pixels[(j * 64 + i) * 4 + c], img.pixels[(sy * img.width + sx) * 4 + c])
                        << f << " (" << i << ", " << j << ") channel " << c;
            }
        }
        image::image_free(&img);
        // A second request is a hit on the same slot.
        EXPECT_EQ(_get_or_decode_preview_tex_thumb(&e).thumb, r.thumb) << f;
    }
    // One slot for each file decoded: the repeated requests in the loop were hits and did not move
    // the cursor.
    EXPECT_EQ(_preview_tex_thumb_cursor, std::size(files));
}

TEST_F(Thumb_Fixture, SamplingRepeatsAndDecodesColour) {
    // 64 x 1 image: column i has red 4i, green 0x80.
    std::vector<uint8_t> px(64 * 4);
    for (int i = 0; i < 64; ++i) {
        px[i * 4 + 0] = (uint8_t)(4 * i);
        px[i * 4 + 1] = 0x80;
        px[i * 4 + 2] = 0;
        px[i * 4 + 3] = 200;
    }
    Png_Bytes png(64, 1, px);
    Texture_Catalog_Entry e;
    e.bytes = png.bytes();
    Thumb_Result r = _get_or_decode_preview_tex_thumb(&e);
    ASSERT_TRUE(r.ok);
    // Coordinates repeat, so u = 1 reads column 0 again, where red is 0. Clamping to the last
    // column would give 4 * 63 = 252 instead. Passing true asks for the stored values without
    // colour decoding.
    auto at1 = _sample_preview_tex_thumb(r.thumb, true, 1.0f, 0.5f);
    auto at0 = _sample_preview_tex_thumb(r.thumb, true, 0.0f, 0.5f);
    EXPECT_EQ(at1, at0);
    EXPECT_FLOAT_EQ(at0[0], 0);
    EXPECT_FLOAT_EQ(at0[3], 200 / 255.0f);  // alpha stays linear
    auto raw = _sample_preview_tex_thumb(r.thumb, true, 0.5f, 0.5f);
    auto decoded = _sample_preview_tex_thumb(r.thumb, false, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(raw[1], 128 / 255.0f);
    // The sRGB decoding of 128/255 = 0.502, which comes to about 0.216.
    EXPECT_NEAR(decoded[1], std::pow((128 / 255.0 + 0.055) / 1.055, 2.4), 1e-6);
    EXPECT_FLOAT_EQ(decoded[3], raw[3]);

    // Stored linear: no decode even as colour. (Another slot: another key.)
    e.is_linear = true;
    e.slot_index = 5;
    Thumb_Result lin = _get_or_decode_preview_tex_thumb(&e);
    ASSERT_TRUE(lin.ok);
    EXPECT_NE(lin.thumb, r.thumb);
    EXPECT_EQ(_sample_preview_tex_thumb(lin.thumb, false, 0.5f, 0.5f), raw);

    // A 1 x 1 image fills the whole thumbnail.
    const uint8_t one[4] = {10, 20, 30, 40};
    Png_Bytes tiny(1, 1, one);
    Texture_Catalog_Entry t;
    // t keeps the default slot_index that e had at first, so its bytes have to give it a different
    // key. A false hit would return the 64-column image, and the loop below would fail.
    t.bytes = tiny.bytes();
    Thumb_Result u = _get_or_decode_preview_tex_thumb(&t);
    ASSERT_TRUE(u.ok);
    for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(std::memcmp(&u.thumb->pixels[i * 4], one, 4), 0) << i;
}

TEST_F(Thumb_Fixture, KeysAndFailures) {
    Texture_Catalog_Entry a, b, none;
    a.path = b.path = "/textures/wood.png";
    a.slot_index = 0;
    b.slot_index = 1;
    // Each flag starts as the opposite of what is expected, so a call that left it untouched would
    // be noticed.
    bool ok_a = false, ok_b = false, ok_none = true;
    uint64_t ka = _preview_tex_thumb_key(&a, &ok_a), kb = _preview_tex_thumb_key(&b, &ok_b);
    EXPECT_TRUE(ok_a && ok_b);
    EXPECT_NE(ka, kb);
    EXPECT_NE(ka, 0u);
    _preview_tex_thumb_key(&none, &ok_none);
    EXPECT_FALSE(ok_none);  // neither path nor bytes
    EXPECT_FALSE(_get_or_decode_preview_tex_thumb(&none).ok);

    // An undecodable file fails, takes no slot, and is tried again next time.
    const std::string path = lmk_test::process_file("ui_nodes_thumb_retry.png");
    // Clears away any leftover of an earlier run, so the first attempt really meets a missing
    // file. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    Texture_Catalog_Entry f;
    f.path = path;
    EXPECT_FALSE(_get_or_decode_preview_tex_thumb(&f).ok);
    EXPECT_EQ(_preview_tex_thumb_cursor, 0u);
    {
        FILE* junk = std::fopen(path.c_str(), "wb");
        ASSERT_NE(junk, nullptr);
        std::fputs("not an image at all", junk);
        std::fclose(junk);
    }
    EXPECT_FALSE(_get_or_decode_preview_tex_thumb(&f).ok);
    const uint8_t px[4] = {1, 2, 3, 255};
    // The path and the entry are the same as in the failed attempts, so success here shows that a
    // failure is not remembered.
    ASSERT_TRUE(image::write_png_rgba(path, 1, 1, px));
    Thumb_Result r = _get_or_decode_preview_tex_thumb(&f);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.thumb->pixels[2], 3);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------
// Driver.

struct Driver_Fixture : Preview_Fixture {
    Graph_UI_Context ui = graph_ui_context_create(nullptr);
    Memory_Preview_Pool pool;
    // Built from pool, so pool has to be declared first: members are initialised in the order of
    // their declaration. The driver acts through this view, and the tests read the effects in
    // pool.
    Preview_Texture_Pool view = pool.view();
    ~Driver_Fixture() override { graph_ui_context_destroy(&ui); }

    // The UI state is indexed by node handle, so the array has to grow with the graph before the
    // new entry is touched. A slot of -1 means none. preview_dirty keeps its default, and the
    // first frame renders such a node.
    Node_Handle shown(const nodes::Node_Schema& schema) {
        Node_Handle n = add(schema);
        ui.nodes.resize(graph.nodes.size());
        ui.nodes[n].show_preview = true;
        ui.nodes[n].preview_slot = -1;
        ui.nodes[n].pos[0] = 1;  // placed
        return n;
    }
    // Returns the driver's own result, the number of previews rendered in this frame.
    int frame(std::span<const Preview_Scene_Texture> scene = {}) {
        return graph_ui_update_previews(&graph, &ui, &view, scene, {});
    }
};

TEST_F(Driver_Fixture, FourPreviewsPerFrameAndNothingForCurrentOnes) {
    std::vector<Node_Handle> ns;
    for (int i = 0; i < 6; ++i) ns.push_back(shown(nodes::MTLX_ADD_COLOR3_SCHEMA));
    Node_Handle math = shown(nodes::CORE_MATH_SCHEMA);  // never previewed
    // Six previews are due and at most four are rendered per frame, so they take two frames, and
    // the third has nothing left to do. The math node does not count although its show_preview is
    // set.
    EXPECT_EQ(frame(), 4);
    EXPECT_EQ(frame(), 2);
    EXPECT_EQ(frame(), 0);
    EXPECT_EQ(pool.writes.size(), 6u);
    for (Node_Handle n : ns) {
        EXPECT_FALSE(ui.nodes[n].preview_dirty);
        ASSERT_GE(ui.nodes[n].preview_slot, 0);
        EXPECT_EQ(ui.nodes[n].preview_texture, pool.bindless[(size_t)ui.nodes[n].preview_slot]);
    }
    EXPECT_EQ(ui.nodes[math].preview_slot, -1);

    // Hiding a preview gives its slot back.
    const int slot = ui.nodes[ns[0]].preview_slot;
    ui.nodes[ns[0]].show_preview = false;
    frame();
    // A key of 0 marks the slot as free.
    EXPECT_EQ(pool.keys[(size_t)slot], 0u);
    EXPECT_EQ(ui.nodes[ns[0]].preview_slot, -1);

    // The rendered pixels are those of the node: in1 + in2 over defaults.
    set_color(&graph, ns[1], "in1", 1, 0, 0);
    // Announces the changed value. Nothing is linked to ns[1], so only its own preview is rendered
    // again.
    graph_ui_mark_downstream_previews_dirty(&graph, &ui, ns[1]);
    EXPECT_EQ(frame(), 1);
    const auto& tex = pool.textures[(size_t)ui.nodes[ns[1]].preview_slot];
    // The first pixel, in RGBA order. The colour does not depend on the coordinate, so any other
    // pixel would do as well.
    EXPECT_EQ(tex[0], 255);
    EXPECT_EQ(tex[1], 0);
    EXPECT_EQ(tex[3], 255);
}

TEST_F(Driver_Fixture, SixtyFifthPreviewTakesTheRoundRobinSlot) {
    std::vector<Node_Handle> ns;
    for (int i = 0; i < 64; ++i) ns.push_back(shown(nodes::MTLX_ADD_COLOR3_SCHEMA));
    // 64 previews at four per frame need exactly 16 frames, after which every slot of the pool is
    // taken.
    for (int i = 0; i < 16; ++i) frame();
    ASSERT_EQ(pool.writes.size(), 64u);
    for (Node_Handle n : ns) ASSERT_FALSE(ui.nodes[n].preview_dirty);

    Node_Handle late = shown(nodes::MTLX_ADD_COLOR3_SCHEMA);
    EXPECT_EQ(frame(), 1);
    EXPECT_EQ(ui.nodes[late].preview_slot, 0);  // the cursor started at 0
    EXPECT_EQ(pool.cursor, 1u);
    EXPECT_EQ(pool.keys[0], _preview_pool_key(&graph, late));
    // The former owner of slot 0 re-renders when it is next visited, in the
    // slot the cursor gives it next.
    pool.writes.clear();
    frame();
    ASSERT_FALSE(pool.writes.empty());
    // ns[0] has lost slot 0 to the late node and takes slot 1, where the cursor now stands. That
    // displaces ns[1] in turn, so more writes can follow in the same frame, and only the first one
    // is checked.
    EXPECT_EQ(pool.writes.front(), 1u);
    EXPECT_FALSE(ui.nodes[ns[0]].preview_dirty);
}

TEST_F(Driver_Fixture, ImageNodeShowsItsTextureUntilUvIsLinked) {
    Node_Handle tex = shown(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    set_int(&graph, tex, "texture_index", 1);
    const Preview_Scene_Texture scene[2] = {{true, 7}, {true, 42}};
    // The scene texture is shown directly: nothing is rendered, no slot is taken, and index 1
    // selects the handle 42 from the table.
    EXPECT_EQ(frame(scene), 0);
    EXPECT_EQ(ui.nodes[tex].preview_texture, 42u);
    EXPECT_EQ(ui.nodes[tex].preview_slot, -1);

    // Out of the table's range: the CPU preview (placeholder) instead.
    set_int(&graph, tex, "texture_index", 9);
    EXPECT_EQ(frame(scene), 1);
    EXPECT_GE(ui.nodes[tex].preview_slot, 0);
    set_int(&graph, tex, "texture_index", -3);
    // The node now holds a slot with a rendered preview, so it has to be marked dirty for the
    // frame to render it again.
    ui.nodes[tex].preview_dirty = true;
    EXPECT_EQ(frame(scene), 1);

    set_int(&graph, tex, "texture_index", 1);
    frame(scene);
    EXPECT_EQ(ui.nodes[tex].preview_texture, 42u);
    Node_Handle coord = shown(nodes::BLENDER_TEX_COORD_SCHEMA);
    // shown() is used only to grow the UI state for the new node. With its preview off, coord adds
    // nothing to the frame's count.
    ui.nodes[coord].show_preview = false;
    connect(&graph, coord, "uv", tex, "uv");
    ui.nodes[tex].preview_dirty = true;
    // With uv linked, the scene texture no longer represents the node's output, so the index,
    // although valid, leads to a rendered preview in a pool slot.
    EXPECT_EQ(frame(scene), 1);
    ASSERT_GE(ui.nodes[tex].preview_slot, 0);
    EXPECT_EQ(ui.nodes[tex].preview_texture, pool.bindless[(size_t)ui.nodes[tex].preview_slot]);
}

TEST_F(Driver_Fixture, DirtyMarking) {
    Node_Handle a = shown(nodes::BLENDER_TEX_NOISE_SCHEMA);
    Node_Handle b = shown(nodes::MTLX_ADD_COLOR3_SCHEMA);
    Node_Handle c = shown(nodes::MTLX_MULTIPLY_COLOR3_SCHEMA);
    Node_Handle side = shown(nodes::MTLX_ADD_COLOR3_SCHEMA);
    Node_Handle up = shown(nodes::BLENDER_INVERT_SCHEMA);
    // The links run from side through up and a to b and c, with a also linked straight to c.
    // Marking from a must reach c by both routes and leave the upstream nodes up and side alone.
    connect(&graph, up, "color", a, "scale");
    connect(&graph, a, "color", b, "in1");
    connect(&graph, a, "color", c, "in1");
    connect(&graph, b, "out", c, "in2");
    connect(&graph, side, "out", up, "color");
    // New nodes start out dirty, so the marks are cleared first. Otherwise the checks would pass
    // without any marking.
    for (Node_UI& v : ui.nodes) v.preview_dirty = false;
    graph_ui_mark_downstream_previews_dirty(&graph, &ui, a);
    EXPECT_TRUE(ui.nodes[a].preview_dirty);
    EXPECT_TRUE(ui.nodes[b].preview_dirty);
    EXPECT_TRUE(ui.nodes[c].preview_dirty);
    EXPECT_FALSE(ui.nodes[side].preview_dirty);
    EXPECT_FALSE(ui.nodes[up].preview_dirty);
    graph_ui_mark_downstream_previews_dirty(&graph, &ui, 999);  // nothing
    graph_ui_mark_all_previews_dirty(&ui);
    for (const Node_UI& v : ui.nodes) EXPECT_TRUE(v.preview_dirty);

    // A structural change reported by the editor makes every preview dirty.
    for (int i = 0; i < 3; ++i) frame();
    ui.changes.graph_changed = true;
    // All five are due again, and the limit per frame lets four through.
    EXPECT_EQ(frame(), 4);
}

TEST(Preview_Eligibility, Table) {
    EXPECT_FALSE(node_supports_preview(0));
    EXPECT_FALSE(node_supports_preview(nodes::CORE_MATH_SCHEMA.type_id));
    EXPECT_FALSE(node_supports_preview(nodes::MTLX_PLACE2D_VECTOR2_SCHEMA.type_id));
    EXPECT_FALSE(node_supports_preview(nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA.type_id));
    EXPECT_TRUE(node_supports_preview(nodes::MTLX_ADD_COLOR3_SCHEMA.type_id));
    EXPECT_TRUE(node_supports_preview(nodes::CORE_CLOSURE_MIX_SCHEMA.type_id));
    // An unknown type is eligible because the evaluator still has something to show for it, the
    // coordinate colour. The id 0 above is not.
    EXPECT_TRUE(node_supports_preview(nodes::node_type_id("acme", "unknown")));
    int eligible = 0;
    for (const nodes::Node_Schema* s : nodes::STANDARD_SCHEMAS) eligible += node_supports_preview(s->type_id);
    // 41 of the standard schemas are eligible. Adding a schema to the table or changing which ones
    // qualify can alter this count, and the number here has to follow.
    EXPECT_EQ(eligible, 65 - 24);
}

}  // namespace

namespace {

TEST(Preview_Preconditions, NilArgumentsStopWithTheirTexts) {
    // Static, so that the lambdas below can name them without a capture.
    static nodes::Node_Graph graph = nodes::graph_create(nullptr);
    static Graph_UI_Context ui = graph_ui_context_create(nullptr);
    // The expected texts are regular expressions, so the square brackets are escaped. Each one
    // names the argument that must be reported.
    const Death_Case cases[] = {
        {[] { graph_ui_mark_all_previews_dirty(nullptr); },
         "\\[ui_nodes/graph_ui_mark_all_previews_dirty\\] graph_ui is nil"},
        {[] { graph_ui_mark_downstream_previews_dirty(nullptr, &ui, 0); },
         "\\[ui_nodes/graph_ui_mark_downstream_previews_dirty\\] graph is nil"},
        {[] { graph_ui_mark_downstream_previews_dirty(&graph, nullptr, 0); },
         "\\[ui_nodes/graph_ui_mark_downstream_previews_dirty\\] graph_ui is nil"},
        {[] { graph_ui_update_previews(&graph, nullptr, nullptr, {}, {}); },
         "\\[ui_nodes/graph_ui_update_previews\\] graph_ui is nil"},
        {[] {
             const float uv[2] = {0, 0};
             _eval_node_color_at_uv(nullptr, 0, "", uv, 0);
         },
         "Graph pointer is nil"},
    };
    expect_deaths(cases);
}

}  // namespace
