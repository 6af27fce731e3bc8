// The interface raster pass: pixel probes of every shape family, clipping,
// limits, the atlas upload, cleared empty frames and the output encoding.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "render_test_util.h"
#include "platform/platform.h"
#include "rhi/heap.h"
#include "rhi/prelude/half.h"
#include "rhi/queue.h"
#include "rhi/raster_cpu.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"
#include "test_util.h"
#include "ui/painter.h"
#include "ui/render.h"

using ui::UI_Prim_GPU;
using ui::UI_Prim_Kind;

using render_test::Render_Fixture;
using render_test::prim;
using render_test::smoothstep;

namespace {

// Coverage of a pixel whose centre is at distance d with antialiasing width aa.
float coverage(float d, float aa) { return 1 - smoothstep(-aa, aa, d); }

}  // namespace

TEST_F(Render_Fixture, PixelProbes) {
    struct Probe {
        const char* name;
        std::function<std::vector<UI_Prim_GPU>()> prims;
        uint32_t x, y;
        std::function<void(const float c[4])> check;
    };
    const float tol = 2.0f / 255;
    const Probe probes[] = {
        {"interior is the fill",
         [] { auto p = prim(UI_Prim_Kind::Rect_Box, 10, 10, 60, 40, 0x3366CCFF); std::memset(p.radii_half, 12, 4); return std::vector{p}; },
         40, 30, [&](const float c[4]) { EXPECT_NEAR(c[0], 0x33 / 255.0, 1e-3); EXPECT_NEAR(c[2], 0xCC / 255.0, 1e-3); }},
        {"edge through the pixel centre covers half",
         [] { return std::vector{prim(UI_Prim_Kind::Rect_Box, 20.5f, 10, 30, 20)}; }, 20, 20,
         [&](const float c[4]) { EXPECT_NEAR(c[0], 0.5, tol); }},
        {"horizontal edge: width 0.7071",
         [] { return std::vector{prim(UI_Prim_Kind::Rect_Box, 10, 20, 60, 20)}; }, 30, 20,
         [&](const float c[4]) { EXPECT_NEAR(c[0], coverage(-0.5f, 0.7071f), tol); }},
        {"diamond 45 degree edge: width 1.0",
         [] { return std::vector{prim(UI_Prim_Kind::Diamond_Pin, 40, 12, 40, 40)}; }, 60, 13,
         [&](const float c[4]) {
             const float R = (20 - 0.75f) * 0.70710678f;
             const float d = (std::fabs(60.5f - 60) + std::fabs(13.5f - 32)) * 0.70710678f - R;
             ASSERT_LT(std::fabs(d), 1.0f);
             EXPECT_NEAR(c[0], coverage(d, 1.0f), tol);
         }},
        {"border over fill",
         [] {
             auto p = prim(UI_Prim_Kind::Rect_Box, 10, 10, 40, 40, 0x000000FF);
             ui::unpack_rgba8(0x00FF00FF, p.color1);
             p.stroke_quarter = 12;  // 3 points
             return std::vector{p};
         },
         11, 30, [&](const float c[4]) { EXPECT_NEAR(c[1], 1.0, tol); EXPECT_NEAR(channel(30, 30, 1), 0, tol); }},
        {"clip keeps the pixel on the boundary side",
         [] { auto p = prim(UI_Prim_Kind::Rect_Box, 10, 10, 60, 20); p.clip_rect[2] = 30, p.clip_rect[3] = 64; return std::vector{p}; },
         29, 15, [&](const float c[4]) { EXPECT_NEAR(c[0], 1, tol); EXPECT_NEAR(channel(30, 15, 0), 0, tol); }},
        {"clip without width discards everything",
         [] { auto p = prim(UI_Prim_Kind::Rect_Box, 10, 10, 60, 20); p.clip_rect[0] = p.clip_rect[2] = 30, p.clip_rect[3] = 64; return std::vector{p}; },
         30, 15, [&](const float c[4]) { EXPECT_EQ(c[0], 0); EXPECT_EQ(channel(29, 15, 0), 0); }},
        {"hue bar is red at u = 0",
         [] { auto p = prim(UI_Prim_Kind::SDF_Glyph, 0, 0, 100, 10); p.flags = 1, p.aux0[0] = 1; return std::vector{p}; },
         0, 5, [&](const float c[4]) { EXPECT_GT(c[0], 0.97); EXPECT_LT(c[1], 0.05); EXPECT_LT(c[2], 0.05); }},
        {"Kelvin bar near white at 6500 K",
         [] { auto p = prim(UI_Prim_Kind::SDF_Glyph, 0, 0, 110, 10); p.flags = 4; return std::vector{p}; },
         54, 5, [&](const float c[4]) { EXPECT_GT(c[0], 0.97); EXPECT_GT(c[1], 0.97); EXPECT_GT(c[2], 0.95); }},
        {"spectral bar green at 550 nm",
         [] { auto p = prim(UI_Prim_Kind::SDF_Glyph, 0, 0, 100, 10); p.flags = 5, p.aux0[0] = -1; return std::vector{p}; },
         42, 5, [&](const float c[4]) { EXPECT_GT(c[1], 0.8); EXPECT_LT(c[0], c[1]); EXPECT_LT(c[2], 0.3); }},
        {"shadow with thickness 0 blurs by 1",
         [] { return std::vector{prim(UI_Prim_Kind::Drop_Shadow, 20, 20, 20, 20)}; }, 39, 30,
         [&](const float c[4]) { EXPECT_NEAR(c[0], 0.25, tol); EXPECT_NEAR(channel(30, 30, 0), 1, tol); }},
        {"arc with half sweep 0 draws a sliver",
         [] { auto p = prim(UI_Prim_Kind::Arc_Ring, 20, 2, 60, 60); p.stroke_quarter = 24; return std::vector{p}; },
         76, 32, [&](const float c[4]) { EXPECT_GT(c[0], 0.01); EXPECT_NEAR(channel(50, 5, 0), 0, tol); }},
        {"arc with half sweep 0 and round caps draws the cap",
         [] {
             auto p = prim(UI_Prim_Kind::Arc_Ring, 20, 2, 60, 60);
             p.stroke_quarter = 24, p.radii_half[0] = 1;
             return std::vector{p};
         },
         76, 32, [&](const float c[4]) { EXPECT_NEAR(c[0], 1, tol); EXPECT_NEAR(channel(76, 40, 0), 0, tol); }},
        {"grid at zoom 0.2 shows no minor lines",
         [] {
             auto p = prim(UI_Prim_Kind::Canvas_Grid, 0, 0, 128, 64, 0x1C1C21FF);
             p.aux1[0] = 0.2f, p.aux1[1] = 20;
             return std::vector{p};
         },
         8, 10, [&](const float c[4]) { EXPECT_NEAR(c[0], 0x1C / 255.0, tol); EXPECT_NEAR(c[2], 0x21 / 255.0, tol); }},
        {"straight wire covers its line",
         [] {
             auto p = prim(UI_Prim_Kind::Bezier_Curve, 0, 0, 128, 64, 0xFF0000FF);
             ui::unpack_rgba8(0xFF0000FF, p.color1);
             p.aux0[0] = 10, p.aux0[1] = 30, p.aux1[0] = 110, p.aux1[1] = 30;
             p.radii_half[0] = 1;  // tangent 1/16
             p.stroke_quarter = 8;
             return std::vector{p};
         },
         60, 30, [&](const float c[4]) { EXPECT_NEAR(c[0], 1, tol); EXPECT_NEAR(channel(60, 40, 0), 0, tol); }},
        {"LUT curve strokes the Hermite value",
         [] {
             auto p = prim(UI_Prim_Kind::LUT_Curve_1D, 0, 0, 128, 64, 0xFFFFFFFF);
             p.aux0[0] = p.aux0[1] = 0.5f;  // flat at mid height
             p.stroke_quarter = 8;
             return std::vector{p};
         },
         64, 32, [&](const float c[4]) { EXPECT_NEAR(c[0], coverage(0.5f - 1, 0.6f) , tol); EXPECT_NEAR(channel(64, 10, 0), 0, tol); }},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        draw(p.prims());
        float c[4];
        texel(p.x, p.y, c);
        p.check(c);
    }
}

TEST_F(Render_Fixture, GlyphInkStaysInsideItsQuadsAndTheAtlasUploadsWhenDirty) {
    std::vector<UI_Prim_GPU> prims(64);
    uint32_t n = 0;
    ui::Painter p;
    p.ctx = &h->ctx, p.prims = prims.data(), p.count = &n, p.capacity = 64;
    ui::painter_draw_text(&p, 10, 10, "Wg@", 0xFFFFFFFF);
    ASSERT_EQ(n, 3u);
    prims.resize(n);
    const uint64_t before = rc.atlas_uploads;
    h->ctx.atlas.dirty = true;
    draw(prims);
    EXPECT_EQ(rc.atlas_uploads, before + 1);
    EXPECT_FALSE(h->ctx.atlas.dirty);
    draw(prims);
    EXPECT_EQ(rc.atlas_uploads, before + 1);
    int ink = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            if (channel(x, y, 0) <= 0) continue;
            ++ink;
            bool inside = false;
            for (const UI_Prim_GPU& g : prims)
                inside |= x + 0.5f >= g.pos[0] && x + 0.5f <= g.pos[0] + g.size[0] && y + 0.5f >= g.pos[1] &&
                          y + 0.5f <= g.pos[1] + g.size[1];
            EXPECT_TRUE(inside) << x << "," << y;
        }
    EXPECT_GT(ink, 40);
}

TEST_F(Render_Fixture, PrimitivesBeyondTheRangeAreNotDrawnAndEmptyFramesClear) {
    std::vector<UI_Prim_GPU> prims(ui::UI_GPU_MAX_PRIMS + 1);
    for (uint32_t i = 0; i < prims.size(); ++i) prims[i] = prim(UI_Prim_Kind::Rect_Box, (float)(i % 512), (float)(i / 512), 1, 1);
    EXPECT_EQ(draw(prims, 512, 257), ui::UI_GPU_MAX_PRIMS);
    EXPECT_GT(channel(511, 255, 0), 0.9);  // the last one drawn (edges at 0.5 from the centre)
    EXPECT_EQ(channel(0, 256, 0), 0);           // the 131,073rd
    // A frame with nothing to draw clears to opaque black.
    EXPECT_EQ(draw({}, 512, 257), 0u);
    float c[4];
    texel(100, 100, c);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[3], 1);
}

TEST_F(Render_Fixture, EmptyPrimsAreEmittedStraightIntoTheRange) {
    make_target(128, 64);
    h->ctx.boxes.clear();
    h->ctx.prims.clear();
    h->ctx.boxes.emplace_back();
    ui::UI_Box& b = h->ctx.boxes.emplace_back();
    b.flags = ui::Draw_Background;
    b.rect[0] = 10, b.rect[1] = 10, b.rect[2] = 20, b.rect[3] = 20;
    b.bg_color[0] = b.bg_color[3] = 1;
    rhi::Color_Attachment a;
    a.texture = target;
    const float fb[2] = {128, 64};
    EXPECT_EQ(ui::render_primitives(&rc, &h->ctx, a, fb), 1u);
    EXPECT_NEAR(channel(20, 20, 0), 1, 1e-3);
}

// The presented bytes: no transfer curve between the drawable and the window.
TEST_F(Render_Fixture, PresentedBytesCarryNoTransferCurve) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    auto platform = std::make_unique<platform::Platform>();
    platform::Window window{};
    ASSERT_TRUE(platform::app_init(platform.get()));
    ASSERT_TRUE(platform::create_window(platform.get(), &window, "Lumarek", 64, 32));
    rhi::Swapchain swapchain;
    ASSERT_TRUE(rhi::swapchain_init(&swapchain, &device, &window));
    rhi::swapchain_set_pacing(&swapchain, false);

    // A viewport-like RGBA16F texture holding 2.0.
    rhi::Texture_Desc d;
    d.width = d.height = 4;
    d.format = rhi::Texture_Format::RGBA16_Float;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&device, d);
    rhi::Texture_Heap heap;
    rhi::_Texture image;
    ASSERT_FALSE(rhi::create_texture_heap(&device, info.size, false, &heap));
    ASSERT_EQ(rhi::create_placed_texture(&device, &heap, 0, &d, &image), 0u);
    std::vector<uint16_t> two(4 * 4 * 4, metal::lmk_detail::float_to_half_bits(2.0f));
    rhi::texture_write_data(&image, two.data(), 4 * 8, 4, 4);

    std::vector<UI_Prim_GPU> prims = {prim(UI_Prim_Kind::Rect_Box, 0, 0, 16, 32, 0x0E0E0EFF),
                                      prim(UI_Prim_Kind::Rect_Box, 16, 0, 16, 32, 0x808080FF),
                                      prim(UI_Prim_Kind::Textured, 32, 0, 16, 32)};
    prims[2].aux1[0] = prims[2].aux1[1] = 1;
    ui::prim_set_texture_slot(&prims[2], image.slot);
    h->ctx.boxes.clear();
    h->ctx.prims.assign(prims.begin(), prims.end());
    ui::render_frame(&rc, &h->ctx, &swapchain, true);
    std::vector<uint8_t> rgba;
    uint32_t w = 0, hh = 0;
    ASSERT_TRUE(rhi::swapchain_read_presented(&swapchain, &rgba, &w, &hh));
    ASSERT_GE(w, 64u);
    auto byte = [&](uint32_t x, uint32_t y) { return rgba[((size_t)y * w + x) * 4]; };
    EXPECT_EQ(byte(8, 16), 14);    // bg_0's 14, not 66
    EXPECT_EQ(byte(24, 16), 128);  // 128, not 188
    EXPECT_EQ(byte(40, 16), 255);  // a texel of 2.0
    EXPECT_EQ(byte(56, 16), 0);    // the clear colour

    rhi::destroy_texture(&image);
    rhi::destroy_texture_heap(&heap);
    rhi::swapchain_deinit(&swapchain);
    if (platform->app_delegate) platform::app_deinit(platform.get(), &window);
}

// Frames that change little keep the tiles nothing touched: after each change
// the target holds exactly what a full redraw gives, and only the tiles the
// change reached were drawn (the rest of the 4 x 2 tiles were kept). Textures
// the frames never showed come and go without a redraw.
TEST_F(Render_Fixture, UnchangedTilesAreKeptAndEqualAFullRedraw) {
    // A texture the frame shows (its contents change in one step).
    rhi::Texture_Desc d;
    d.width = d.height = 8;
    d.format = rhi::Texture_Format::RGBA8_Unorm;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    rhi::Texture_Heap heap;
    rhi::_Texture image;
    ASSERT_FALSE(rhi::create_texture_heap(&device, rhi::get_texture_allocation_info(&device, d).size, false, &heap));
    ASSERT_EQ(rhi::create_placed_texture(&device, &heap, 0, &d, &image), 0u);
    std::vector<uint8_t> pixels(8 * 8 * 4, 200);
    rhi::texture_write_data(&image, pixels.data(), 8 * 4, 8, 8);

    std::vector<UI_Prim_GPU> frame = {prim(UI_Prim_Kind::Rect_Box, 0, 0, 256, 128, 0x202020FF),
                                      prim(UI_Prim_Kind::Rect_Box, 10, 10, 30, 20, 0xFF8000FF),
                                      prim(UI_Prim_Kind::Textured, 140, 70, 40, 40),
                                      prim(UI_Prim_Kind::Rect_Box, 100, 30, 60, 20, 0x3060C0C0)};
    frame[2].aux1[0] = frame[2].aux1[1] = 1;
    ui::prim_set_texture_slot(&frame[2], image.slot);
    frame[3].radii_half[0] = frame[3].radii_half[1] = frame[3].radii_half[2] = frame[3].radii_half[3] = 12;

    const auto snapshot = [&] {
        std::vector<uint16_t> px((size_t)256 * 128 * 4);
        const Lmk_Texture_View& v = target.texture->view;
        for (uint32_t y = 0; y < 128; ++y) std::memcpy(&px[(size_t)y * 256 * 4], v.data + (uint64_t)y * v.row_pitch, 256 * 8);
        return px;
    };
    // Draws the frame; returns the tiles drawn (row by row).
    const auto draw_counting = [&](std::vector<uint8_t>* drawn) {
        draw(frame, 256, 128);
        uint32_t tiles_x = 0;
        // Not known: every tile counts as drawn.
        if (!rhi::raster_take_damage(target.texture, drawn, &tiles_x)) drawn->assign(8, 1);
        else ASSERT_EQ(tiles_x, 4u);
    };
    // A texture of its own, made (and shown in one frame first, when `shown`)
    // and destroyed.
    const auto come_and_go = [&](bool shown) {
        rhi::Texture_Heap h2;
        rhi::_Texture t2;
        ASSERT_FALSE(rhi::create_texture_heap(&device, rhi::get_texture_allocation_info(&device, d).size, false, &h2));
        ASSERT_EQ(rhi::create_placed_texture(&device, &h2, 0, &d, &t2), 0u);
        if (shown) {
            std::vector<UI_Prim_GPU> with = frame;
            with.push_back(prim(UI_Prim_Kind::Textured, 200, 10, 20, 20));
            with.back().aux1[0] = with.back().aux1[1] = 1;
            ui::prim_set_texture_slot(&with.back(), t2.slot);
            draw(with, 256, 128);
        }
        rhi::destroy_texture(&t2);
        rhi::destroy_texture_heap(&h2);
    };
    // The same frame drawn in full: the target written from outside forgets
    // every kept tile.
    const auto full_redraw = [&] {
        std::vector<uint16_t> junk((size_t)256 * 128 * 4, 0x3C00);
        rhi::texture_write_data(&target, junk.data(), 256 * 8, 256, 128);
        draw(frame, 256, 128);
        std::vector<uint8_t> drawn;
        uint32_t tiles_x = 0;
        rhi::raster_take_damage(target.texture, &drawn, &tiles_x);
    };

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<uint8_t> drawn;  // 4 x 2 tiles
    };
    const Step steps[] = {
        {"nothing changed", [] {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a box moved within its tile", [&] { frame[1].pos[0] = 20; }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"a box moved across tiles", [&] { frame[1].pos[1] = 80; }, {1, 0, 0, 0, 1, 0, 0, 0}},
        {"a colour changed", [&] { frame[3].color0[0] = 10; }, {0, 1, 1, 0, 0, 0, 0, 0}},
        {"the shown texture was written",
         [&] {
             pixels.assign(pixels.size(), 40);
             rhi::texture_write_data(&image, pixels.data(), 8 * 4, 8, 8);
         },
         {0, 0, 0, 0, 0, 0, 1, 0}},
        // Images the frame never showed (a scene's, made ready or released
        // beside the frames) leave the kept tiles alone; the end of one it
        // showed forgets them all, before another texture can take its place.
        {"a texture the frame never showed came and went", [&] { come_and_go(false); }, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a texture the frame showed went", [&] { come_and_go(true); }, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"the target was written from outside",
         [&] {
             std::vector<uint16_t> junk((size_t)256 * 128 * 4, 0x3C00);
             rhi::texture_write_data(&target, junk.data(), 256 * 8, 256, 128);
         },
         {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    full_redraw();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        std::vector<uint8_t> drawn;
        draw_counting(&drawn);
        if (HasFatalFailure()) break;
        EXPECT_EQ(drawn, s.drawn);
        const std::vector<uint16_t> kept = snapshot();
        full_redraw();
        EXPECT_TRUE(kept == snapshot()) << "kept tiles differ from a full redraw";
    }
    rhi::destroy_texture(&image);
    rhi::destroy_texture_heap(&heap);
}

// Images shown one texel to a pixel are drawn as texel draws: the pixels equal
// those of the same frame through the fragment function, bit for bit, with
// panels under the image and translucent shapes, a shadow, a wire and a grid
// drawn over it, wherever the image lies against the tiles, however it is
// clipped, with square and rounded corners, and with opaque, translucent and
// very bright texels. Images that are not one to one stay textured quads.
TEST_F(Render_Fixture, OneToOneImagesAsTexelDrawsEqualTheRasterPass) {
    constexpr uint32_t W = 256, H = 192, IW = 150, IH = 90;
    rhi::Texture_Desc d;
    d.width = IW, d.height = IH;
    d.format = rhi::Texture_Format::RGBA16_Float;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    rhi::Texture_Heap heap;
    rhi::_Texture image;
    ASSERT_FALSE(rhi::create_texture_heap(&device, rhi::get_texture_allocation_info(&device, d).size, false, &heap));
    ASSERT_EQ(rhi::create_placed_texture(&device, &heap, 0, &d, &image), 0u);
    // Gradients, a hard checker of dark and very bright texels (where any
    // mixing of neighbours shows), and translucent texels in one corner.
    const auto fill = [&](bool translucent, float gain) {
        std::vector<uint16_t> px((size_t)IW * IH * 4);
        for (uint32_t y = 0; y < IH; ++y)
            for (uint32_t x = 0; x < IW; ++x) {
                uint16_t* p = &px[((size_t)y * IW + x) * 4];
                const bool spike = x > 100 && ((x + y) & 1);
                const float v[4] = {gain * float(x) / IW, float(y) / IH, spike ? 60.0f : 0.004f,
                                    translucent && x < 40 && y < 30 ? float(x % 5) / 4.0f : 1.0f};
                for (int k = 0; k < 4; ++k) p[k] = metal::lmk_detail::float_to_half_bits(v[k]);
            }
        rhi::texture_write_data(&image, px.data(), IW * 8, IW, IH);
    };

    const auto frame_with = [&](float x, float y, const float clip[4], const uint8_t* radii = nullptr) {
        std::vector<UI_Prim_GPU> f = {prim(UI_Prim_Kind::Rect_Box, 0, 0, W, H, 0x202024FF),
                                      prim(UI_Prim_Kind::Rect_Box, 20, 20, 200, 140, 0x5060A0FF),
                                      prim(UI_Prim_Kind::Textured, x, y, IW, IH),
                                      prim(UI_Prim_Kind::Rect_Box, 60, 40, 90, 30, 0x101010D0),
                                      prim(UI_Prim_Kind::Drop_Shadow, 120, 100, 80, 50, 0x00000080),
                                      prim(UI_Prim_Kind::Bezier_Curve, 0, 0, W, H, 0xFFCC00FF),
                                      prim(UI_Prim_Kind::Canvas_Grid, 150, 20, 100, 150, 0x30303080)};
        f[2].aux1[0] = f[2].aux1[1] = 1;
        ui::prim_set_texture_slot(&f[2], image.slot);
        if (clip) std::memcpy(f[2].clip_rect, clip, sizeof f[2].clip_rect);
        if (radii) std::memcpy(f[2].radii_half, radii, 4);
        f[3].radii_half[0] = f[3].radii_half[1] = f[3].radii_half[2] = f[3].radii_half[3] = 12;
        f[3].color1[0] = f[3].color1[3] = 255;
        f[3].stroke_quarter = 6;
        f[4].stroke_quarter = 24;
        f[5].aux0[0] = 10, f[5].aux0[1] = 30, f[5].aux1[0] = 240, f[5].aux1[1] = 170;
        f[5].stroke_quarter = 8;
        f[6].aux1[0] = 1, f[6].aux1[1] = 12;
        f[6].color1[0] = f[6].color1[1] = f[6].color1[2] = 200, f[6].color1[3] = 255;
        return f;
    };
    const auto snapshot = [&] {
        std::vector<uint16_t> px((size_t)W * H * 4);
        const Lmk_Texture_View& v = target.texture->view;
        for (uint32_t y = 0; y < H; ++y) std::memcpy(&px[(size_t)y * W * 4], v.data + (uint64_t)y * v.row_pitch, W * 8);
        return px;
    };
    // The frame through one road, every tile drawn.
    const auto draw_road = [&](const std::vector<UI_Prim_GPU>& f, bool texels) {
        rc.texel_draws = texels;
        if (target.texture) rhi::texture_note_written(target.texture);
        draw(f, W, H);
        rc.texel_draws = true;
        return snapshot();
    };

    struct Case {
        const char* what;
        float x, y;
        bool clipped;
        float clip[4];
        bool translucent;
        bool one_to_one;
        uint8_t radii[4] = {0, 0, 0, 0};  // half points
    };
    const Case cases[] = {
        {"at a tile corner", 64, 64, false, {}, false, true},
        {"at odd points across tiles", 37, 21, false, {}, false, true},
        {"half past the top left", -51, -33, false, {}, false, true},
        {"past the bottom right", 201, 150, false, {}, false, true},
        {"clipped at whole points", 37, 21, true, {50, 30, 121, 97}, false, true},
        {"inside a clip at fractional points", 37, 21, true, {10.5f, 5.25f, 250.5f, 180.75f}, false, true},
        {"translucent texels", 37, 21, false, {}, true, true},
        {"translucent texels at a tile corner", 64, 0, false, {}, true, true},
        {"at a fractional point", 37.5f, 21, false, {}, false, false},
        {"clipped at fractional points", 37, 21, true, {50.5f, 30, 121, 97}, false, false},
        {"rounded bottom corners (the theme's images)", 37, 21, false, {}, false, true, {0, 0, 4, 4}},
        {"rounded corners, translucent, at a tile corner", 64, 64, false, {}, true, true, {12, 12, 12, 12}},
        {"rounded corners clipped at whole points", 37, 21, true, {50, 30, 121, 97}, false, true, {9, 9, 9, 9}},
        {"rounded corners of a small image", 37, 21, true, {37, 21, 43, 26}, false, true, {9, 9, 9, 9}},
        {"corners too round for texel draws between them", 37, 21, false, {}, false, false, {200, 0, 0, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill(c.translucent, 1.0f);
        const std::vector<UI_Prim_GPU> f = frame_with(c.x, c.y, c.clipped ? c.clip : nullptr, c.radii);
        const std::vector<uint16_t> texels = draw_road(f, true);
        EXPECT_EQ(rc.texel_images, c.one_to_one ? 1u : 0u);
        const std::vector<uint16_t> raster = draw_road(f, false);
        EXPECT_EQ(rc.texel_images, c.one_to_one ? 1u : 0u);
        size_t differ = 0;
        for (size_t i = 0; i < texels.size(); ++i) differ += texels[i] != raster[i];
        EXPECT_EQ(differ, 0u) << "half channels that differ between the two roads";
    }

    // Alone on the target, each pixel holds its texel exactly (no neighbour
    // mixed in, next to texels 15,000 times brighter) on both roads.
    fill(false, 1.0f);
    std::vector<UI_Prim_GPU> alone = {frame_with(37, 21, nullptr)[2]};
    for (const bool texels : {true, false}) {
        SCOPED_TRACE(texels ? "texel draw" : "raster pass");
        const std::vector<uint16_t> px = draw_road(alone, texels);
        const Lmk_Texture_View& v = image.texture->view;
        for (const uint32_t tx : {0u, 1u, 101u, 102u, 149u})
            for (const uint32_t ty : {0u, 1u, 44u, 89u}) {
                const uint16_t* want = (const uint16_t*)(v.data + (uint64_t)ty * v.row_pitch) + tx * 4;
                const uint16_t* got = &px[((size_t)(21 + ty) * W + 37 + tx) * 4];
                for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << tx << "," << ty << " channel " << k;
            }
    }

    // Other primitives that are not one to one: scaled, tinted.
    {
        std::vector<UI_Prim_GPU> f = frame_with(37, 21, nullptr);
        f[2].size[0] = IW + 1;
        draw_road(f, true);
        EXPECT_EQ(rc.texel_images, 0u) << "scaled";
        f = frame_with(37, 21, nullptr);
        f[2].color0[1] = 128;
        draw_road(f, true);
        EXPECT_EQ(rc.texel_images, 0u) << "tinted";
    }

    // Kept tiles: after the texture changes, the tiles the image reaches are
    // drawn again and the target equals the raster pass's full redraw; with
    // nothing changed no tile is drawn.
    const std::vector<UI_Prim_GPU> f = frame_with(37, 21, nullptr);
    fill(false, 1.0f);
    draw_road(f, true);
    std::vector<uint8_t> drawn;
    uint32_t tiles_x = 0;
    rhi::raster_take_damage(target.texture, &drawn, &tiles_x);
    draw(f, W, H);
    ASSERT_TRUE(rhi::raster_take_damage(target.texture, &drawn, &tiles_x));
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 1), 0) << "nothing changed";
    fill(false, 0.5f);
    draw(f, W, H);
    ASSERT_TRUE(rhi::raster_take_damage(target.texture, &drawn, &tiles_x));
    EXPECT_EQ(drawn, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0})) << "the image's tiles";
    const std::vector<uint16_t> kept = snapshot();
    EXPECT_TRUE(kept == draw_road(f, false)) << "kept tiles differ from the raster pass's full redraw";

    // Kept fragments: while only the image changes, the primitives over it
    // (and under its translucent texels) are blended from the colours their
    // fragments gave in an earlier pass instead of being shaded again. Frame
    // after frame the target equals the raster pass's full redraw of the same
    // image, bit for bit, wherever the image lies and however it is clipped or
    // rounded, as it turns brighter, translucent and opaque again.
    struct Image_State {
        bool translucent;
        float gain;
    };
    const Image_State states[] = {{false, 1.0f}, {false, 0.5f}, {false, 0.25f}, {true, 0.75f}, {true, 0.6f},
                                  {false, 0.9f}};
    for (const Case& c : cases) {
        if (!c.one_to_one) continue;
        SCOPED_TRACE(c.what);
        const std::vector<UI_Prim_GPU> fc = frame_with(c.x, c.y, c.clipped ? c.clip : nullptr, c.radii);
        std::vector<std::vector<uint16_t>> want;
        for (const Image_State& st : states) {
            fill(st.translucent, st.gain);
            want.push_back(draw_road(fc, false));
        }
        fill(states[0].translucent, states[0].gain);
        draw_road(fc, true);  // every tile drawn
        const uint64_t blended_before = rhi::raster_kept_fragments_blended();
        for (size_t k = 1; k < std::size(states); ++k) {
            SCOPED_TRACE(k);
            fill(states[k].translucent, states[k].gain);
            draw(fc, W, H);
            size_t differ = 0;
            const std::vector<uint16_t> got = snapshot();
            for (size_t i = 0; i < got.size(); ++i) differ += got[i] != want[k][i];
            EXPECT_EQ(differ, 0u) << "half channels that differ from the raster pass's full redraw";
        }
        EXPECT_GT(rhi::raster_kept_fragments_blended(), blended_before) << "no fragment was blended from kept colours";
    }
    // With kept fragments off the same frames are shaded again: to the same pixels.
    {
        rhi::raster_set_reuse_fragments(false);
        fill(false, 1.0f);
        draw_road(f, true);
        const uint64_t blended_before = rhi::raster_kept_fragments_blended();
        fill(true, 0.5f);
        draw(f, W, H);
        const std::vector<uint16_t> shaded = snapshot();
        EXPECT_EQ(rhi::raster_kept_fragments_blended(), blended_before);
        rhi::raster_set_reuse_fragments(true);
        EXPECT_TRUE(shaded == draw_road(f, false)) << "shaded again, the tiles differ from the raster pass";
    }

    rhi::destroy_texture(&image);
    rhi::destroy_texture_heap(&heap);
}
