// The render-settings panel as a user sees it: the inspector over the
// renderer's integrator and film records (with one value off its default) and
// a light record with a direction ball, drawn in a real X11 window and grabbed
// from the server. The grab is kept next to the test binary for a look.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "renderer/types.h"
#include "test_util.h"
#include "ui/property_inspector.h"
#include "xvfb_frames.h"

// libdbus, which SDL's X11 backend loads, keeps a connection buffer for the
// life of the process by design; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace xvfb_pi {
using Vec3f = float[3];
}
#define XVFB_PI_SUN_FIELDS(X)                                                          \
    X(xvfb_pi::Vec3f, sun_direction, "ui:\"section=Sun,label=Direction,widget=direction\"") \
    X(float, sun_strength, "ui:\"label=Strength,min=0,max=20,soft_max=5\"")
LMK_RECORD_IN(xvfb_pi, Sun_Settings, XVFB_PI_SUN_FIELDS)

using namespace ui;
using namespace ui_test;

namespace {

struct Pixel {
    int r, g, b;
};
Pixel at(const Screen_Grab& g, float x, float y) {
    return {g.at((uint32_t)x, (uint32_t)y, 0), g.at((uint32_t)x, (uint32_t)y, 1), g.at((uint32_t)x, (uint32_t)y, 2)};
}
bool near(const Pixel& p, const UI_Color& c, int tol) {
    return std::abs(p.r - (int)(c.r * 255 + 0.5f)) <= tol && std::abs(p.g - (int)(c.g * 255 + 0.5f)) <= tol &&
           std::abs(p.b - (int)(c.b * 255 + 0.5f)) <= tol;
}
// Pixels of the rect brighter than `level` in every channel (text ink).
int ink(const Screen_Grab& g, const Rect& r, int level = 150) {
    int n = 0;
    for (float y = r.y + 1; y < r.y + r.h - 1; ++y)
        for (float x = r.x + 1; x < r.x + r.w - 1; ++x) {
            const Pixel p = at(g, x, y);
            n += p.r > level && p.g > level && p.b > level;
        }
    return n;
}

struct Settings_Panel {
    renderer::Integrator_Settings integrator, integrator_defaults;
    renderer::Film_Settings film, film_defaults;
    xvfb_pi::Sun_Settings sun, sun_defaults;
    Settings_Panel() {
        integrator.samples_per_pixel = integrator_defaults.samples_per_pixel = 256;
        integrator.max_bounces = integrator_defaults.max_bounces = 8;
        integrator.rr_min_bounces = integrator_defaults.rr_min_bounces = 3;
        integrator.clamp_radiance = integrator_defaults.clamp_radiance = 10;
        integrator.use_light_tree = integrator_defaults.use_light_tree = true;
        film.tonemap_mode = film_defaults.tonemap_mode = Tonemap_Mode::AgX;
        film.gamma = film_defaults.gamma = 2.2f;
        film.contrast = film_defaults.contrast = 1;
        film.saturation = film_defaults.saturation = 1;
        film.exposure_ev = 1.5f;  // off its default of 0: the modified marker
        sun.sun_direction[0] = 0.5f, sun.sun_direction[1] = 0.6f, sun.sun_direction[2] = 0.62f;
        sun_defaults = sun;
        sun.sun_strength = sun_defaults.sun_strength = 3;
    }
    void build(UI_Context* ctx) {
        const uint32_t root = root_begin(ctx, 6);
        UI_Box& b = ctx->boxes[root];
        b.flags |= Draw_Background;
        b.bg_color[0] = ctx->theme.bg_1.r, b.bg_color[1] = ctx->theme.bg_1.g, b.bg_color[2] = ctx->theme.bg_1.b;
        b.bg_color[3] = 1;
        b.padding[0] = b.padding[1] = b.padding[2] = b.padding[3] = 8;
        property_struct(ctx, &integrator, integrator_defaults);
        property_struct(ctx, &film, film_defaults);
        property_struct(ctx, &sun, sun_defaults);
        box_end(ctx);
    }
};

TEST(XvfbPropertyInspector, RenderSettingsPanel) {
    Settings_Panel panel;
    Rect sampling, color_mgmt, marker, exposure_row, disc, target_row;
    UI_Color accent, bg_1;
    Xvfb_Options opt;
    opt.between_frames = [&](Harness& h, int) {
        sampling = h.rect("Sampling");
        color_mgmt = h.rect("Color Management");
        marker = h.rect("###mod_bar_Exposure");
        exposure_row = h.rect("Exposure");
        target_row = h.rect("Target Samples");
        disc = h.rect("###BallDisc");
        accent = h.ctx.theme.accent;
        bg_1 = h.ctx.theme.bg_1;
    };
    const Screen_Grab g = run_frames_on_xvfb([&](UI_Context* ctx) { panel.build(ctx); }, 3, 520, 720, opt);
    if (g.skipped) GTEST_SKIP() << g.message;
    ASSERT_TRUE(g.ok) << g.message;
    EXPECT_TRUE(write_screen_grab_png(g, "xvfb_property_inspector.png"));

    // Section headers carry their titles; rows their labels.
    ASSERT_GT(sampling.w, 0);
    ASSERT_GT(color_mgmt.w, 0);
    EXPECT_GT(ink(g, sampling), 20);
    EXPECT_GT(ink(g, color_mgmt), 20);
    EXPECT_GT(ink(g, target_row, 120), 20);
    // The modified marker: a bar in the accent colour on the exposure row only.
    ASSERT_GT(marker.h, 0);
    const Pixel m = at(g, marker.x + marker.w * 0.5f, marker.cy());
    EXPECT_TRUE(near(m, accent, 16)) << marker.x << "," << marker.y << " " << marker.w << "x" << marker.h << ": " << m.r
                                    << "," << m.g << "," << m.b;
    EXPECT_GE(marker.y, exposure_row.y);
    EXPECT_LE(marker.y + marker.h, exposure_row.y + exposure_row.h + 1);
    // The direction ball: a disc in the panel colour with a bright needle tip
    // up and to the right of its centre (x 0.5, y 0.6, towards the viewer).
    ASSERT_EQ(disc.w, 48.0f);
    const float cx = disc.x + 24, cy = disc.y + 24, rp = 20;
    const Pixel tip = at(g, cx + rp * 0.5f, cy - rp * 0.6f);
    EXPECT_GT(tip.r + tip.g + tip.b, 600) << tip.r << "," << tip.g << "," << tip.b;
    EXPECT_TRUE(near(at(g, cx - 12, cy + 14), bg_1, 10));
}

}  // namespace
