// Render passes on the CPU device: coverage, interpolation, derivatives,
// blending, depth, attachment formats and load actions, checked to the bit on
// RGBA16_Float targets.

#include <link.h>

#include <cmath>
#include <limits>
#include <random>

#include "raster_test_util.h"
#include "rhi/raster_cpu.h"
#include "rhi/shader_compiler.h"

namespace {

using raster_test::Fixture;
using raster_test::half_round;
using raster_test::Vertex;

// Kept as floats because at() and quad() take the target size as floats; both values are exact, so
// the casts to uint32_t and the comparisons with integer loop counters lose nothing.
constexpr float W = 64, H = 48;
const float WHITE[4] = {1, 1, 1, 1};

// The tests here share one 64 x 48 half-float target per test and may run many passes over it. A
// pass therefore has to start from a known clear, or a check such as covered() would also count
// what an earlier pass left behind.
struct rhi_raster : Fixture {
    rhi::_Texture target;
    void SetUp() override {
        Fixture::SetUp();
        target = make_texture((uint32_t)W, (uint32_t)H, rhi::Texture_Format::RGBA16_Float);
    }
    // With both factors at One, the target holds the sum of what was drawn, so the number of times
    // a pixel was shaded can be read back. The operation stays at the default of Blend_State.
    rhi::Blend_State additive() {
        rhi::Blend_State b;
        b.enabled = true;
        b.src_rgb = b.dst_rgb = b.src_alpha = b.dst_alpha = rhi::Blend_Factor::One;
        return b;
    }
    // Pixels whose red channel is not 0.
    int covered() {
        // The count is right only if the pass cleared red to 0 and the drawn colour has a red
        // channel other than 0, as WHITE has.
        int n = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) n += red(target, x, y) != 0.0f;
        return n;
    }
};

TEST_F(rhi_raster, clear_colours_are_stored_as_rounded_halves) {
    // 0.1 and 1/3 have no exact half value and must be rounded, -2.5 is exact, and 70000 exceeds
    // 65504, the largest finite half.
    const float clear[4] = {0.1f, 1.0f / 3.0f, -2.5f, 70000.0f};  // the last is beyond the half range
    // With no draws, the pass consists of its load action alone.
    std::vector<Draw> none;
    run_pass(pass_over(target, rhi::Load_Action::Clear, clear[0], clear[1], clear[2], clear[3]), none);
    // The four corner pixels show that the clear reaches the borders of the target.
    for (uint32_t y : {0u, 47u})
        for (uint32_t x : {0u, 63u}) {
            float c[4];
            texel(target, x, y, c);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(c[k], half_round(clear[k])) << x << "," << y << " channel " << k;
        }
    float c[4];
    texel(target, 5, 5, c);
    // The comparison above takes its expected value from half_round; this check pins down on its
    // own that overflow gives infinity and not the largest finite half.
    EXPECT_TRUE(std::isinf(c[3]));
}

TEST_F(rhi_raster, two_triangle_quads_and_a_tiled_screen_hit_every_pixel_once) {
    // Edges through pixel centres and sub-pixel positions: each pixel must be
    // added exactly once, so the additive sum is exactly the colour.
    const float c[4] = {0.25f, 0, 0, 0};
    struct Case {
        const char* name;
        float step_x, step_y, offset;
    } cases[] = {
        {"pixel-aligned 8x8 tiles", 8, 8, 0},
        {"edges through pixel centres", 8, 6, 0.5f},
        {"sub-pixel offsets", 7.3f, 5.1f, 0.37f},
    };
    for (const Case& k : cases) {
        std::vector<Vertex> v;
        // The first tile starts one step before the offset, so the strip between 0 and the offset
        // is covered: with step 5.1 and offset 0.37 it spans -4.73 to 0.37. A tile's far edge is x
        // + step_x, the same sum that gives the next tile's near edge, so neighbours share
        // bit-identical edges and leave no rounding gap between them.
        for (float y = -k.step_y + k.offset; y < H; y += k.step_y)
            for (float x = -k.step_x + k.offset; x < W; x += k.step_x)
                quad(&v, x, y, x + k.step_x, y + k.step_y, W, H, c);
        std::vector<Draw> draws = {{&pipeline("smooth_color", additive()), v}};
        run_pass(pass_over(target), draws);
        int wrong = 0;
        // 0.25 is exact in half, so equality is a fair test: a missed pixel holds 0 and one hit
        // twice holds 0.5. Pixels on the diagonal inside a quad are checked in the same way.
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) wrong += red(target, x, y) != 0.25f;
        EXPECT_EQ(wrong, 0) << k.name;
    }
}

TEST_F(rhi_raster, flat_integer_and_smooth_members) {
    const float r[4] = {1, 0, 0, 1}, g[4] = {0, 1, 0, 1}, b[4] = {0, 0, 1, 1};
    // Vertices at pixel centres (8.5, 8.5), (56.5, 8.5), (8.5, 40.5).
    std::vector<Vertex> v = {at(8.5f, 8.5f, W, H, r, 0, 0, 7), at(56.5f, 8.5f, W, H, g, 0, 0, 9),
                             at(8.5f, 40.5f, W, H, b, 0, 0, 11)};
    struct Case {
        const char* fragment;
        float expect_at_24_16[4];
    } cases[] = {
        // (24.5, 16.5): weights 1 - 16/48 - 8/32, 16/48, 8/32 of r, g, b.
        {"smooth_color", {1.0f - 16.0f / 48.0f - 8.0f / 32.0f, 16.0f / 48.0f, 8.0f / 32.0f, 1}},
        {"half_color", {1.0f - 16.0f / 48.0f - 8.0f / 32.0f, 16.0f / 48.0f, 8.0f / 32.0f, 1}},
        {"flat_color", {1, 0, 0, 1}},  // the first vertex everywhere
        {"tag_color", {7, 0, 0, 1}},   // integers are not interpolated
    };
    // The four fragment functions read the same three vertices, so differences in the result come
    // from how a member is passed and not from the geometry. The tolerance covers weights such as
    // 16/48 that are rounded when stored as halves.
    for (const Case& k : cases) {
        std::vector<Draw> draws = {{&pipeline(k.fragment), v}};
        run_pass(pass_over(target), draws);
        float c[4];
        texel(target, 24, 16, c);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], k.expect_at_24_16[i], 1e-3f) << k.fragment << " channel " << i;
        // The centre (50.5, 10.5) has weights 42/48 for the second vertex, 2/32 for the third and
        // 0.0625 for the first. It is inside the triangle but close to the second vertex, so a
        // flat or integer member that was interpolated, or taken from the nearest vertex, would
        // differ from the first vertex's value.
        texel(target, 50, 10, c);
        if (std::string(k.fragment) == "flat_color" || std::string(k.fragment) == "tag_color")
            EXPECT_EQ(c[0], k.expect_at_24_16[0]) << k.fragment;
    }
    // The [[position]] member gives the pixel centre, depth and 1 / w.
    std::vector<Draw> draws = {{&pipeline("position_color"), v}};
    run_pass(pass_over(target), draws);
    float c[4];
    // Pixel (20, 12) is inside the triangle, with weights 12/48 and 4/32 for the second and third
    // vertices. The vertices have depth 0.5 and w = 1, and the four expected values are exact in
    // half.
    texel(target, 20, 12, c);
    EXPECT_EQ(c[0], 20.5f);
    EXPECT_EQ(c[1], 12.5f);
    EXPECT_EQ(c[2], 0.5f);
    EXPECT_EQ(c[3], 1.0f);
}

TEST_F(rhi_raster, perspective_correct_interpolation) {
    // A full-target quad whose right edge is three times as far (w = 3): u
    // varies linearly in clip space, not on the screen.
    std::vector<Vertex> v;
    quad(&v, 0, 0, W, H, W, H, WHITE);
    // All four components are scaled, not just w: the division by w then returns the same screen
    // position, so the quad still fills the target and only the interpolation changes.
    for (Vertex& x : v)
        if (x.uv[0] == 1.0f)
            for (int k = 0; k < 4; ++k) x.position[k] *= 3.0f;
    std::vector<Draw> draws = {{&pipeline("ramp_derivatives"), v}};
    run_pass(pass_over(target), draws);
    for (uint32_t x : {0u, 20u, 40u, 63u}) {
        float s = (x + 0.5f) / W;                        // screen-space fraction
        // For x = 40, s is 40.5 / 64 = 0.633 and u is 0.211 / (0.367 + 0.211) = 0.365.
        // Interpolation that is linear on the screen would give 0.633, far outside the tolerance.
        float u = s / 3.0f / ((1.0f - s) + s / 3.0f);    // perspective-correct u
        float c[4];
        texel(target, x, 10, c);
        EXPECT_NEAR(c[3], u, 2e-3f) << x;
    }
}

TEST_F(rhi_raster, derivatives_of_a_ramp_are_exact_and_fwidth_matches_a_distance_field) {
    std::vector<Vertex> v;
    quad(&v, 0, 0, W, H, W, H, WHITE);  // u = x / 64, v = y / 48
    std::vector<Draw> draws = {{&pipeline("ramp_derivatives"), v}};
    // Asks this draw to count its fragment runs, which fragments_counted() reads below.
    draws[0].count = true;
    run_pass(pass_over(target), draws);
    int wrong = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            float c[4];
            texel(target, x, y, c);
            // The differences of u and v are taken in float and may be off in their last bits;
            // storing them as halves removes that error, so the comparison can be exact. 1/64 is a
            // power of two and exact, while 1/48 has to go through half_round.
            wrong += c[0] != half_round(1.0f / 64.0f) || c[1] != half_round(1.0f / 48.0f) ||
                     c[2] != half_round(1.0f / 64.0f);
        }
    EXPECT_EQ(wrong, 0);
    // Every pixel is covered by one triangle; quads on the diagonal run their
    // helper lanes once, every covered lane runs twice.
    EXPECT_GE(fragments_counted(), 2u * 64u * 48u);

    // A circle's distance field: |dd/dx| + |dd/dy| is |n.x| + |n.y| of its normal.
    draws = {{&pipeline("circle_width"), v}};
    draws[0].circle[0] = 30.0f, draws[0].circle[1] = 22.0f, draws[0].circle[2] = 15.0f;
    run_pass(pass_over(target), draws);
    double worst = 0;
    for (uint32_t y = 2; y < H - 2; ++y)
        for (uint32_t x = 2; x < W - 2; ++x) {
            float c[4];
            texel(target, x, y, c);
            // Channel 2 holds the distance to the circle, so the check covers a band of 3 pixels
            // on both sides of its edge.
            if (std::fabs(c[2]) > 3.0f) continue;  // near the edge, where antialiasing reads it
            // Channels 0 and 1 hold the two forms of the same width; the largest gap between them
            // is kept, so one bad pixel is enough to fail.
            worst = std::max(worst, std::fabs((double)c[0] - c[1]));
        }
    // The bound is loose because a difference between neighbouring pixels only approximates the
    // gradient of a curved field; for the linear ramp above it was exact.
    EXPECT_LT(worst, 0.05);
}

TEST_F(rhi_raster, quads_without_derivatives_shade_each_covered_pixel_once) {
    std::vector<Vertex> v;
    // The quad covers 40 - 3 = 37 columns and 30 - 5 = 25 rows, 925 pixels in total. Shading
    // helper pixels, or the shared diagonal twice, would raise the count.
    quad(&v, 3, 5, 40, 30, W, H, WHITE);  // odd edges: partial quads on every side
    std::vector<Draw> draws = {{&pipeline("smooth_color"), v}};
    draws[0].count = true;
    run_pass(pass_over(target), draws);
    EXPECT_EQ(fragments_counted(), 37u * 25u);
    EXPECT_EQ(covered(), 37 * 25);

    // The fragment entry itself: a colour-only shader is not replayed, a
    // derivative shader is, and discard marks only covered lanes.
    auto entry = [&](const char* name) {
        return reinterpret_cast<Lmk_Fragment_Entry>(
            rhi::library_object_symbol(library().library, std::string("lmk_fragment__") + name));
    };
    // The uv values are (0,0), (1,0) and (0,1), so in the quad below u equals the weight of b and
    // v the weight of c.
    Vertex a = at(0, 0, W, H, WHITE, 0, 0), b = at(4, 0, W, H, WHITE, 1, 0), c = at(0, 4, W, H, WHITE, 0, 1);
    // The fragment entry reads the vertex outputs through plain pointers, so this layout has to
    // match the shader's stage record: 16 bytes each for position, color and first, 8 for uv and 4
    // for tag make 60, and the padding fills it to 80, a multiple of the 16-byte alignment.
    struct Stage_Record {
        alignas(16) float position[4];
        float color[4], first[4], uv[2];
        uint32_t tag, pad[5];
    };
    // The record starts zeroed, so the position, tag and padding stay 0. The vertex colour goes
    // into both the smooth and the flat colour member.
    auto record = [](const Vertex& x) {
        Stage_Record r{};
        std::memcpy(r.color, x.color, 16);
        std::memcpy(r.first, x.color, 16);
        std::memcpy(r.uv, x.uv, 8);
        return r;
    };
    // The quad stores pointers to these records, so they must stay alive for the calls below.
    Stage_Record ra = record(a), rb = record(b), rc = record(c);
    // Zeroed so that replayed and discarded start at 0 and the values checked later come from the
    // entries.
    Lmk_Raster_Quad q{};
    Lmk_Dispatch_Args args{};
    raster_test::Push no_counting{};
    // The entry finds its push constants through this address, as it would in a pass. A zeroed
    // block is bound so that it reads defined values and not a null address.
    args.buffers[LMK_BINDING_PUSH_CONSTANTS] = (uint64_t)(uintptr_t)&no_counting;
    q.args = &args;
    q.vertices[0] = &ra, q.vertices[1] = &rb, q.vertices[2] = &rc;
    // Bit 0 of the lane is the column and bit 1 the row. Lane 0 gets weights 0.875, 0.0625, 0.0625
    // and lane 3 gets 0.375, 0.3125, 0.3125; both sum to 1. One column to the right raises u by
    // 0.25.
    for (int lane = 0; lane < 4; ++lane) {
        q.weights[lane][0] = 1.0f - 0.25f * ((lane & 1) + (lane >> 1)) - 0.125f;
        q.weights[lane][1] = 0.25f * (lane & 1) + 0.0625f;
        q.weights[lane][2] = 0.25f * (lane >> 1) + 0.0625f;
    }
    // Lanes 0 and 2 are covered, the left column; lanes 1 and 3 are helpers.
    q.covered = 0b0101;
    entry("smooth_color")(&q);
    EXPECT_EQ(q.replayed, 0u);
    entry("ramp_derivatives")(&q);
    EXPECT_EQ(q.replayed, 1u);
    // The difference is 0.3125 - 0.0625. The right column is not covered, so this value appears
    // only if the helper lanes are run as well.
    EXPECT_EQ(q.color[0][0], 0.25f);  // du across the quad's columns, helpers included
    // Only the weight of b is replaced. The weights no longer sum to 1, which does not matter here
    // because u is 0 at the other two vertices.
    for (int lane = 0; lane < 4; ++lane) q.weights[lane][1] = lane & 1 ? 0.75f : 0.25f;  // u 0.75 on the right
    q.covered = 0b1111;
    entry("discard_right")(&q);
    // Lanes 1 and 3, the right column with u = 0.75, are marked; the left column at 0.25 is not.
    EXPECT_EQ(q.discarded, 0b1010u);
}

// Fragment code that uses derivatives and discard keeps its quad without
// thread-local storage: a library loaded at run time would get such storage
// allocated per thread on first use, and leak checkers scanning thread
// storage at process exit misread those blocks and crash.
TEST_F(rhi_raster, fragment_libraries_carry_no_thread_local_storage) {
    std::vector<Vertex> v;
    quad(&v, 0, 0, W, H, W, H, WHITE);
    std::vector<Draw> draws = {{&pipeline("ramp_derivatives"), v}, {&pipeline("discard_right"), v}};
    // The pass runs derivative and discard code from the library before the library is inspected.
    run_pass(pass_over(target), draws);
    // An address inside the library's code is enough to find out which loaded object it belongs
    // to.
    void* entry = rhi::library_object_symbol(library().library, "lmk_fragment__ramp_derivatives");
    ASSERT_NE(entry, nullptr);
    // Carries the address into the callback below and the answer out of it, since the callback
    // gets a single untyped pointer.
    struct Search {
        uintptr_t address;
        bool found = false;
        bool has_tls = false;
    } search{reinterpret_cast<uintptr_t>(entry)};
    // dl_iterate_phdr calls the function for the loaded objects in turn until it returns a value
    // other than 0. The search compares the entry's address with the loaded segments, so it needs
    // no file name.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Search* s = static_cast<Search*>(data);
            // An object has thread-local storage if it has a module id for it or a PT_TLS header.
            // Both are looked at, and the flag is built anew for each object, so the storage of
            // another library is not charged to this one.
            bool contains = false, tls = info->dlpi_tls_modid != 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& h = info->dlpi_phdr[i];
                if (h.p_type == PT_TLS) tls = true;
                // p_vaddr is relative to the object's load address, so the two are added before
                // comparing with a run-time address.
                const uintptr_t begin = info->dlpi_addr + h.p_vaddr;
                if (h.p_type == PT_LOAD && s->address >= begin && s->address < begin + h.p_memsz) contains = true;
            }
            if (!contains) return 0;
            s->found = true;
            s->has_tls = tls;
            return 1;
        },
        &search);
    // has_tls starts as false, so without this check a search that matched nothing would pass.
    ASSERT_TRUE(search.found);
    EXPECT_FALSE(search.has_tls);
}

TEST_F(rhi_raster, discard_fragment_drops_pixels) {
    std::vector<Vertex> v;
    quad(&v, 0, 0, W, H, W, H, WHITE);
    std::vector<Draw> draws = {{&pipeline("discard_right"), v}};
    run_pass(pass_over(target, rhi::Load_Action::Clear, 0.5f, 0.5f, 0.5f, 0.5f), draws);
    // No pixel centre falls on the limit: x = 31 gives u = 0.492 and is drawn white, x = 32 gives
    // 0.508 and keeps the clear value 0.5.
    for (uint32_t x = 0; x < W; ++x) {
        float u = (x + 0.5f) / W;
        EXPECT_EQ(red(target, x, 7), u > 0.5f ? 0.5f : 1.0f) << x;
    }
}

// Every factor and every operation against blend_colors, stored as halves.
TEST_F(rhi_raster, blending_matches_blend_colors_for_every_factor_and_operation) {
    // No channel of either colour is 0 or 1, and the channels differ, so a swapped factor or
    // channel changes the result.
    const float src[4] = {0.8f, 0.3f, 0.55f, 0.35f};
    const float clear[4] = {0.2f, 0.9f, 0.4f, 0.6f};
    std::vector<rhi::Blend_State> states;
    // The 7 x 7 pairs run through the factors by number. The alpha pair is the colour pair
    // reversed, so code that used one pair for both would fail wherever s and d differ.
    for (uint32_t s = 0; s <= 6; ++s)
        for (uint32_t d = 0; d <= 6; ++d) {
            rhi::Blend_State b;
            b.enabled = true;
            b.src_rgb = rhi::Blend_Factor(s), b.dst_rgb = rhi::Blend_Factor(d);
            b.src_alpha = rhi::Blend_Factor(d), b.dst_alpha = rhi::Blend_Factor(s);
            states.push_back(b);
        }
    // The operations are tried with one fixed pair of colour factors that depends on both the
    // source and the destination alpha.
    for (uint32_t op = 0; op <= 4; ++op) {
        rhi::Blend_State b;
        b.enabled = true;
        b.src_rgb = rhi::Blend_Factor::Src_Alpha, b.dst_rgb = rhi::Blend_Factor::One_Minus_Dst_Alpha;
        b.rgb_op = b.alpha_op = rhi::Blend_Op(op);
        states.push_back(b);
    }
    rhi::Blend_State interface;  // the interface's own state
    interface.enabled = true;
    interface.src_rgb = rhi::Blend_Factor::Src_Alpha, interface.dst_rgb = rhi::Blend_Factor::One_Minus_Src_Alpha;
    interface.src_alpha = rhi::Blend_Factor::One, interface.dst_alpha = rhi::Blend_Factor::One_Minus_Src_Alpha;
    states.push_back(interface);
    states.push_back(rhi::Blend_State{});  // off: the source replaces the destination
    for (const rhi::Blend_State& b : states) {
        std::vector<Vertex> v;
        quad(&v, 0, 0, 8, 8, W, H, src);
        std::vector<Draw> draws = {{&pipeline("smooth_color", b), v}};
        run_pass(pass_over(target, rhi::Load_Action::Clear, clear[0], clear[1], clear[2], clear[3]), draws);
        // Read as the pipeline the call above has just made. Its stored state is used below
        // instead of b because creation may replace a number outside the enumeration:
        // test_shader.cpp sees factor 9 stored as One.
        rhi::Render_Pipeline& p = pipelines.back();
        float dst[4], want[4], got[4];
        // The target holds the clear colour as halves, so the expected blend has to start from the
        // rounded value; starting from 0.2f itself could change the last bit.
        for (int k = 0; k < 4; ++k) dst[k] = half_round(clear[k]);
        rhi::blend_colors(p.state->blend, src, dst, want);
        texel(target, 3, 3, got);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(got[k], half_round(want[k]))
                << "factors " << (int)b.src_rgb << "/" << (int)b.dst_rgb << " op " << (int)b.rgb_op << " channel " << k;
    }
}

TEST_F(rhi_raster, interface_blending_of_overlapping_layers_in_order) {
    // Three translucent layers; the result is the blend chain in submission
    // order with every intermediate value rounded to half.
    rhi::Blend_State ui;
    ui.enabled = true;
    ui.src_rgb = rhi::Blend_Factor::Src_Alpha, ui.dst_rgb = rhi::Blend_Factor::One_Minus_Src_Alpha;
    ui.src_alpha = rhi::Blend_Factor::One, ui.dst_alpha = rhi::Blend_Factor::One_Minus_Src_Alpha;
    const float layers[3][4] = {{0.9f, 0.1f, 0.1f, 0.7f}, {0.1f, 0.8f, 0.3f, 0.45f}, {0.2f, 0.2f, 0.9f, 0.3f}};
    std::vector<Draw> draws;
    for (const auto& l : layers) {
        // A Draw keeps the address of its pipeline while later pipeline() calls add more, so the
        // fixture must store pipelines where their addresses do not move.
        draws.push_back({&pipeline("smooth_color", ui), {}});
        quad(&draws.back().vertices, 4, 4, 60, 44, W, H, l);
    }
    run_pass(pass_over(target, rhi::Load_Action::Clear, 0.05f, 0.05f, 0.05f, 1.0f), draws);
    float want[4] = {half_round(0.05f), half_round(0.05f), half_round(0.05f), 1.0f};
    for (const auto& l : layers) {
        float out[4];
        rhi::blend_colors(ui, l, want, out);
        // Rounding after each layer matters to the last bit; rounding once at the end can differ.
        // Red goes 0.05, 0.645, 0.400, 0.340 in this order, while the reverse order would end near
        // 0.659, so the check also catches layers blended out of order.
        for (int k = 0; k < 4; ++k) want[k] = half_round(out[k]);
    }
    float got[4];
    texel(target, 30, 20, got);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << k;
}

TEST_F(rhi_raster, depth_compare_table) {
    rhi::_Texture depth = make_texture((uint32_t)W, (uint32_t)H, rhi::Texture_Format::Depth32_Float);
    // Stored depth 0.5 everywhere; fragments at 0.25, 0.5 and 0.75.
    const bool want[8][3] = {
        {false, false, false},  // never
        {true, false, false},   // less
        {false, true, false},   // equal
        {true, true, false},    // less-equal
        {false, false, true},   // greater
        {true, false, true},    // not-equal
        {false, true, true},    // greater-equal
        {true, true, true},     // always
    };
    const float zs[3] = {0.25f, 0.5f, 0.75f};
    // That makes 24 passes. Each clears depth to 0.5 again, because depth writes are on and an
    // earlier fragment must not decide a later case.
    for (uint32_t compare = 0; compare < 8; ++compare)
        for (int zi = 0; zi < 3; ++zi) {
            std::vector<Vertex> v;
            quad(&v, 0, 0, 16, 16, W, H, WHITE, zs[zi]);
            rhi::Render_Pass_Desc desc = pass_over(target);
            desc.depth_attachment.used = 1;
            desc.depth_attachment.texture = depth;
            desc.depth_attachment.load_action = rhi::Load_Action::Clear;
            desc.depth_attachment.clear_depth = 0.5f;
            std::vector<Draw> draws = {{&pipeline("smooth_color", {}, true, compare, true), v}};
            run_pass(desc, draws);
            // The target is cleared before the draw, so red 1 means that the fragment passed and 0
            // that it was rejected.
            EXPECT_EQ(red(target, 5, 5) == 1.0f, want[compare][zi]) << "compare " << compare << " z " << zs[zi];
        }
    // Depth writes order later draws; the depth texture itself is never stored.
    float stored;
    // The first texel lies inside the quads drawn above, so a stored clear would have left 0.5
    // here and a stored write the fragment's depth.
    std::memcpy(&stored, depth.texture->view.data, 4);
    EXPECT_EQ(stored, 0.0f);
    const float near_c[4] = {0.25f, 0, 0, 1}, far_c[4] = {0.75f, 0, 0, 1};
    // Both draws use one pipeline with compare 1 (less) and depth writes. Braced lists are
    // evaluated from left to right, so pipeline() has run by the time pipelines.back() is read.
    std::vector<Draw> draws = {{&pipeline("smooth_color", {}, true, 1, true), {}}, {&pipelines.back(), {}}};
    quad(&draws[0].vertices, 0, 0, 32, 32, W, H, near_c, 0.25f);
    quad(&draws[1].vertices, 16, 16, 48, 48, W, H, far_c, 0.75f);
    rhi::Render_Pass_Desc desc = pass_over(target);
    desc.depth_attachment.used = 1;
    desc.depth_attachment.texture = depth;
    // clear_depth keeps its default, which has to be above 0.75 or the far quad would fail even
    // where nothing is in front of it. The quads overlap from 16 to 32 in both directions.
    desc.depth_attachment.load_action = rhi::Load_Action::Clear;
    run_pass(desc, draws);
    EXPECT_EQ(red(target, 20, 20), 0.25f);  // the far quad lost where they overlap
    EXPECT_EQ(red(target, 40, 40), 0.75f);
}

TEST_F(rhi_raster, load_clear_and_dont_care) {
    // A pattern in the target; a pass draws a small quad over it.
    std::vector<uint16_t> pattern((size_t)W * H * 4);
    // The values repeat after 7 entries and a pixel has 4, so neighbouring pixels differ.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = metal::lmk_detail::float_to_half_bits(float(i % 7) * 0.125f);
    const float c[4] = {0.5f, 0.25f, 0.75f, 1};
    struct Case {
        rhi::Load_Action load;
        bool keeps_pattern;
    } cases[] = {{rhi::Load_Action::Load, true}, {rhi::Load_Action::Clear, false}, {rhi::Load_Action(0), false},
                 {rhi::Load_Action(9), false}};
    for (const Case& k : cases) {
        // Written again for each case, since the pass of the previous case has changed the target.
        rhi::texture_write_data(&target, pattern.data(), 0, 0, 0);
        std::vector<Draw> draws = {{&pipeline("smooth_color"), {}}};
        quad(&draws[0].vertices, 8, 8, 16, 16, W, H, c);
        run_pass(pass_over(target, k.load, 0.125f, 0, 0, 0), draws);
        float got[4];
        texel(target, 10, 10, got);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c[i]) << "drawn pixel, load " << (int)k.load;
        texel(target, 40, 30, got);
        // Pixel (40, 30) is outside the small quad. Its red is entry 7840 of the pattern, where
        // 7840 % 7 = 0 gives the value 0, which differs from the clear's 0.125.
        float expect = metal::lmk_detail::half_bits_to_float(pattern[((size_t)30 * 64 + 40) * 4]);
        // Under the other two load values the content outside the quad is not checked; only the
        // drawn pixel must be right.
        if (k.keeps_pattern) EXPECT_EQ(got[0], expect);
        if (k.load == rhi::Load_Action::Clear) EXPECT_EQ(got[0], 0.125f);
    }
}

TEST_F(rhi_raster, attachment_formats_store_rounded_values) {
    // As 8-bit values: 0.5 * 255 = 127.5 is stored as 128, 0.2 gives 51, 1.7 is clamped to 255,
    // and 0.25 gives 63.75, stored as 64. In the BGRA case the first and third bytes trade places;
    // in the sRGB case alpha stays linear and is still 64.
    const float c[4] = {0.5f, 0.2f, 1.7f, 0.25f};
    struct Case {
        rhi::Texture_Format format;
        uint8_t bytes[4];  // the texel's first bytes, as stored
        uint32_t size;
    } cases[] = {
        {rhi::Texture_Format::RGBA8_Unorm, {128, 51, 255, 64}, 4},
        {rhi::Texture_Format::BGRA8_Unorm, {255, 51, 128, 64}, 4},
        {rhi::Texture_Format::RGBA8_Srgb, {188, 124, 255, 64}, 4},  // sRGB encoded on store
        {rhi::Texture_Format::R8_Unorm, {128}, 1},
    };
    for (const Case& k : cases) {
        rhi::_Texture t = make_texture(8, 8, k.format);
        std::vector<Draw> draws = {{&pipeline("smooth_color"), {}}};
        quad(&draws[0].vertices, 0, 0, 8, 8, 8, 8, c);
        run_pass(pass_over(t), draws);
        // Texel (2, 2): two rows down by the view's pitch, which need not equal width times texel
        // size, then two texels along.
        const uint8_t* p = t.texture->view.data + t.texture->view.row_pitch * 2 + 2 * k.size;
        for (uint32_t i = 0; i < k.size; ++i) EXPECT_EQ(p[i], k.bytes[i]) << rhi::enum_name(k.format) << " byte " << i;
    }
    // 32-bit floats need neither rounding nor clamping, so 1.7 survives and the colours compare
    // equal to the input. This also shows that interpolating a constant colour returns exactly
    // that colour.
    rhi::_Texture f32 = make_texture(8, 8, rhi::Texture_Format::RGBA32_Float);
    std::vector<Draw> draws = {{&pipeline("smooth_color"), {}}};
    quad(&draws[0].vertices, 0, 0, 8, 8, 8, 8, c);
    run_pass(pass_over(f32), draws);
    float got[4];
    std::memcpy(got, f32.texture->view.data, 16);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], c[k]);
}

// Triangles that set-up must drop, clip or keep in bounds.
TEST_F(rhi_raster, degenerate_offscreen_straddling_nan_and_huge_triangles) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto tri = [](Vertex a, Vertex b, Vertex c) { return std::vector<Vertex>{a, b, c}; };
    // Builds a vertex directly in clip space, for positions and w values that at() cannot express
    // in pixels.
    auto clip = [](float x, float y, float z, float w) {
        Vertex v = at(0, 0, W, H, WHITE);
        v.position[0] = x, v.position[1] = y, v.position[2] = z, v.position[3] = w;
        return v;
    };
    std::vector<Vertex> straddling;
    quad(&straddling, 30, 20, 100, 90, W, H, WHITE);  // across tile edges and off the right and bottom
    // A count of -1 marks cases with no fixed number of pixels. The huge triangles have
    // coordinates whose differences can exceed the float range: 3e38 - (-3e38) is more than the
    // largest float, about 3.4e38.
    struct Case {
        const char* name;
        std::vector<Vertex> vertices;
        int pixels;
    } cases[] = {
        {"degenerate", tri(at(1, 1, W, H), at(20, 20, W, H), at(40, 40, W, H)), 0},
        {"off-screen", tri(at(-50, 5, W, H), at(-10, 5, W, H), at(-30, 30, W, H)), 0},
        {"tile-straddling", straddling, (64 - 30) * (48 - 20)},
        {"NaN position", tri(at(1, 1, W, H), clip(nan, 0, 0.5f, 1), at(1, 40, W, H)), 0},
        {"infinite position", tri(at(1, 1, W, H), clip(inf, 0, 0.5f, 1), at(1, 40, W, H)), 0},
        {"huge, covering the target", tri(clip(-1e30f, -1e30f, 0.5f, 1), clip(1e30f, -1e30f, 0.5f, 1),
                                          clip(0, 1e30f, 0.5f, 1)), 64 * 48},
        {"largest floats", tri(clip(-3e38f, -3e38f, 0.5f, 1), clip(3e38f, -3e38f, 0.5f, 1), clip(0, 3e38f, 0.5f, 1)),
         64 * 48},
        {"behind the eye", tri(clip(-1, -1, 0.5f, -1), clip(1, -1, 0.5f, -1), clip(0, 1, 0.5f, -1)), 0},
        {"crossing w = 0", tri(clip(-1, -1, 0.5f, 1), clip(1, -1, 0.5f, 1), clip(0, 1, 0.5f, -1)), -1},
        {"tiny w", tri(clip(-1e-30f, -1e-30f, 0.5f, 1e-30f), clip(1e-30f, -1e-30f, 0.5f, 1e-30f),
                       clip(0, 1e-30f, 0.5f, 1e-30f)), -1},
    };
    for (Case& k : cases) {
        std::vector<Draw> draws = {{&pipeline("smooth_color"), k.vertices}};
        run_pass(pass_over(target), draws);
        if (k.pixels >= 0)
            EXPECT_EQ(covered(), k.pixels) << k.name;
        else
            EXPECT_LE(covered(), 64 * 48) << k.name;  // anything inside the target, nothing beyond
    }
}

TEST_F(rhi_raster, draws_beyond_their_index_range_draw_what_the_range_holds) {
    std::vector<Vertex> v;
    quad(&v, 0, 0, 32, 48, W, H, WHITE);
    quad(&v, 32, 0, 64, 48, W, H, WHITE);
    // The vertices are written by hand because this test records its own commands. They start at
    // offset 0 and must end before INDEX_OFFSET, where the indices go.
    std::memcpy(map.bytes, v.data(), v.size() * sizeof(Vertex));
    uint32_t* indices = (uint32_t*)(map.bytes + INDEX_OFFSET);
    // All twelve indices are valid and present in memory, so if the draw read past its range the
    // right half would become visible.
    for (uint32_t i = 0; i < 12; ++i) indices[i] = i;
    rhi::_Cmd_Buffer cmd;
    rhi::cmd_pool_reset(&pool);
    ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
    rhi::cmd_begin_render_pass(&cmd, pass_over(target));
    rhi::cmd_set_render_pipeline(&cmd, pipeline("smooth_color"));
    // The vertex function finds its vertices through the address in the push constants, so they
    // are set before the draw.
    raster_test::Push push{map.range.address, 0, {}};
    rhi::cmd_push_constants(&cmd, push);
    // The range holds the first quad's six indices; twelve are asked for.
    rhi::cmd_draw_indexed_no_constants(&cmd, rhi::Gpu_Range{map.range.address + INDEX_OFFSET, 6 * 4}, 12);
    rhi::cmd_end_render_pass(&cmd);
    rhi::cmd_buffer_end(&cmd);
    rhi::queue_submit_and_wait(&queue, &cmd);
    // The left quad alone covers 32 * 48 = 1536 pixels; (40, 10) is in the right one and must stay
    // clear.
    EXPECT_EQ(covered(), 32 * 48);
    EXPECT_EQ(red(target, 40, 10), 0.0f);
}

// A busy frame of translucent, overlapping triangles of every size.
std::vector<Vertex> busy_frame(float w, float h) {
    // The fixed seed makes repeated calls in one run return the same triangles, which the
    // comparison between thread counts depends on.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-20.0f, 120.0f), col(0.0f, 1.0f), size(1.0f, 40.0f);
    std::vector<Vertex> v;
    for (int i = 0; i < 600; ++i) {
        // Positions start at -20, so some triangles hang over the left and top edges and have to
        // be clipped.
        float x = pos(rng), y = pos(rng), s = size(rng);
        float c[4] = {col(rng), col(rng), col(rng), col(rng)};
        float c2[4] = {col(rng), col(rng), col(rng), col(rng)};
        v.push_back(Fixture::at(x, y, w, h, c));
        v.push_back(Fixture::at(x + s, y + size(rng) * 0.3f, w, h, c2));
        v.push_back(Fixture::at(x + size(rng) * 0.5f, y + s, w, h, c));
    }
    return v;
}

TEST_F(rhi_raster, one_frame_is_byte_identical_on_1_2_and_8_threads) {
    rhi::_Texture big = make_texture(200, 130, rhi::Texture_Format::RGBA16_Float);
    rhi::Blend_State ui;
    ui.enabled = true;
    ui.src_rgb = rhi::Blend_Factor::Src_Alpha, ui.dst_rgb = rhi::Blend_Factor::One_Minus_Src_Alpha;
    ui.src_alpha = rhi::Blend_Factor::One, ui.dst_alpha = rhi::Blend_Factor::One_Minus_Src_Alpha;
    std::vector<std::vector<uint8_t>> images;
    // The blending depends on order, so if the number of threads changed the order in which
    // overlapping triangles reach a pixel, the bytes would differ.
    for (uint32_t threads : {1u, 2u, 8u}) {
        ASSERT_TRUE(rhi::device_set_thread_count(&device, threads));
        EXPECT_EQ(rhi::device_thread_count(&device), threads);
        std::vector<Draw> draws = {{&pipeline("smooth_color", ui), busy_frame(200, 130)},
                                   {&pipeline("ramp_derivatives", ui), busy_frame(200, 130)}};
        run_pass(pass_over(big, rhi::Load_Action::Clear, 0.1f, 0.1f, 0.1f, 1), draws);
        const Lmk_Texture_View& view = big.texture->view;
        // Copied because the next round draws into the same texture. The copy takes whole rows by
        // pitch, with any padding at their ends.
        images.emplace_back(view.data, view.data + (size_t)view.row_pitch * view.height);
    }
    EXPECT_TRUE(images[0] == images[1]);
    EXPECT_TRUE(images[0] == images[2]);
}

TEST_F(rhi_raster, vertex_functions_may_return_the_position_alone) {
    std::vector<Vertex> v;
    quad(&v, 10, 10, 20, 20, W, H, WHITE);
    // constant_white is paired with a vertex function that passes on no members besides the
    // position; depth is off. The square from 10 to 20 covers 100 pixels.
    std::vector<Draw> draws = {{&pipeline("constant_white", {}, false, 1, false, "position_only"), v}};
    run_pass(pass_over(target), draws);
    EXPECT_EQ(covered(), 100);
}

TEST_F(rhi_raster, pipelines_over_functions_that_do_not_match_fail) {
    rhi::Render_Pipeline_Desc desc;
    desc.lib = library();
    desc.color_attachment_count = 1;
    desc.color_format = rhi::Texture_Format::RGBA16_Float;
    desc.vertex_function = "position_only";  // its record is a bare float4
    desc.fragment_function = "smooth_color";  // reads a Stage record
    rhi::Render_Pipeline p;
    // The mismatch between the two records is caught when the pipeline is made, not at the first
    // draw, and the caller's record stays empty.
    EXPECT_EQ(rhi::create_render_pipeline(&device, desc, &p), rhi::Pipeline_Error::Creation_Failed);
    EXPECT_EQ(p.state, nullptr);
}

TEST_F(rhi_raster, assertions) {
    rhi_test::threadsafe_death_tests();
    rhi::_Cmd_Buffer cmd;
    ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
    rhi::cmd_begin_render_pass(&cmd, pass_over(target));
    // A death test runs its statement in a child process, so the command buffer here is unchanged
    // and can serve the next check.
    EXPECT_DEATH(rhi::cmd_set_render_pipeline(&cmd, rhi::Render_Pipeline{}), "Pipeline is invalid");
    // No pipeline has been set, yet the message is about the index buffer: the range is checked
    // first. The next line has a valid range and so reaches the check of the count.
    EXPECT_DEATH(rhi::cmd_draw_indexed_no_constants(&cmd, rhi::Gpu_Range{0, 64}, 3), "Index buffer GPU address is zero");
    EXPECT_DEATH(rhi::cmd_draw_indexed_no_constants(&cmd, map.range, 0), "Index count must be > 0");
    rhi::cmd_buffer_end(&cmd);
    // After cmd_buffer_end the command buffer no longer accepts a pass until it is begun again.
    EXPECT_DEATH(rhi::cmd_begin_render_pass(&cmd, pass_over(target)), "Cmd is invalid");
}

}  // namespace
