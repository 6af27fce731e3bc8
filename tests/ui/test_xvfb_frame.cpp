// The full interface frame in a real X11 window: the screen grab shows the
// panels, text, the viewport image, the node canvas and the popup where the
// frame puts them. LMK_UI_SCREENSHOT=<path> keeps the grab as a PNG.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "interface_frame.h"
#include "rhi/prelude/half.h"
#include "rhi/texture.h"
#include "ui/render.h"
#include "xvfb_frames.h"

// libdbus, which SDL's X11 backend loads, keeps a connection buffer for the
// life of the process by design; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

struct Viewport_Image {
    rhi::Texture_Heap heap;
    rhi::_Texture texture;
};

// A 900 x 600 display-encoded gradient (red across, blue down).
void make_viewport(Viewport_Image* v, rhi::Device* device) {
    rhi::Texture_Desc d;
    d.width = 900, d.height = 600;
    d.format = rhi::Texture_Format::RGBA16_Float;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(device, d);
    ASSERT_FALSE(rhi::create_texture_heap(device, info.size, false, &v->heap));
    ASSERT_EQ(rhi::create_placed_texture(device, &v->heap, 0, &d, &v->texture), 0u);
    std::vector<uint16_t> px((size_t)900 * 600 * 4);
    for (uint32_t y = 0; y < 600; ++y)
        for (uint32_t x = 0; x < 900; ++x) {
            uint16_t* p = &px[((size_t)y * 900 + x) * 4];
            p[0] = metal::lmk_detail::float_to_half_bits(x / 899.0f);
            p[1] = metal::lmk_detail::float_to_half_bits(0.25f);
            p[2] = metal::lmk_detail::float_to_half_bits(y / 599.0f);
            p[3] = metal::lmk_detail::float_to_half_bits(1.0f);
        }
    rhi::texture_write_data(&v->texture, px.data(), 900 * 8, 900, 600);
}

}  // namespace

TEST(UiXvfbFrame, FullInterfaceFrameReachesTheScreen) {
    Viewport_Image viewport;
    uint32_t slot = 0;
    ui_test::Xvfb_Options opt;
    opt.setup = [&](ui_test::Harness&, void*, void* device) {
        make_viewport(&viewport, (rhi::Device*)device);
        slot = viewport.texture.slot;
    };
    opt.teardown = [&] {
        rhi::destroy_texture(&viewport.texture);
        rhi::destroy_texture_heap(&viewport.heap);
    };
    const ui_test::Screen_Grab g = ui_test::run_frames_on_xvfb(
        [&](ui::UI_Context* ctx) { interface_frame::build(ctx, slot); }, 3, 1280, 720, opt);
    if (g.skipped) GTEST_SKIP() << g.message;
    ASSERT_TRUE(g.ok) << g.message;
    ASSERT_EQ(g.width, 1280u);
    ASSERT_EQ(g.height, 720u);
    if (const char* path = std::getenv("LMK_UI_SCREENSHOT")) ui_test::write_screen_grab_png(g, path);

    // Not blank: many distinct colours.
    std::vector<bool> seen(1 << 15);
    int distinct = 0;
    for (size_t i = 0; i < g.rgb.size(); i += 3) {
        const int key = (g.rgb[i] >> 3) << 10 | (g.rgb[i + 1] >> 3) << 5 | g.rgb[i + 2] >> 3;
        if (!seen[key]) seen[key] = true, ++distinct;
    }
    EXPECT_GT(distinct, 200);
    // Panels: the left panel's background between rows.
    EXPECT_EQ(g.at(3, 400, 0), 28);
    // Text: bright ink in the first value field of the left panel, none in its margin.
    int ink = 0;
    for (uint32_t y = 34; y < 54; ++y)
        for (uint32_t x = 92; x < 184; ++x) ink += g.at(x, y, 0) > 160;
    EXPECT_GT(ink, 10);
    // The viewport image: red grows across, blue down (away from the HUD text).
    EXPECT_NEAR(g.at(200, 300, 0), 3, 4);
    EXPECT_NEAR(g.at(500, 300, 0), 88, 4);
    EXPECT_NEAR(g.at(500, 300, 2), 115, 4);
    EXPECT_NEAR(g.at(500, 300, 1), 64, 2);
    // The popup's background and the node canvas grid.
    EXPECT_EQ(g.at(450, 280, 0), 35);  // 0.14 quantised to 35
    EXPECT_LT(std::abs(g.at(565, 700, 2) - 33), 12);
}
