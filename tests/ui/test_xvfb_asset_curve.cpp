// Curve, ramp, asset and viewport widgets as a user sees them: drawn by the
// raster pass in a real X11 window and grabbed from the server. Each grab is
// also kept as a PNG next to the test binary (xvfb_*.png) for a look.

#include <gtest/gtest.h>

#include <array>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/image_gpu.h"
#include "rhi/texture.h"
#include "support/corpus.h"
#include "test_util.h"
#include "ui/render.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"
#include "ui/widgets_curve.h"
#include "xvfb_frames.h"

// libdbus, which SDL's X11 backend loads, keeps a connection buffer for the
// life of the process by design; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

using namespace ui;
using namespace ui_test;

namespace {

constexpr float PANEL_BG[3] = {0.11f, 0.11f, 0.13f};

struct Pixel {
    int r, g, b;
};
Pixel at(const Screen_Grab& g, float x, float y) {
    const uint32_t px = (uint32_t)x, py = (uint32_t)y;
    return {g.at(px, py, 0), g.at(px, py, 1), g.at(px, py, 2)};
}

uint32_t root_with_background(UI_Context* ctx) {
    const uint32_t root = root_begin(ctx, 8);
    UI_Box& b = ctx->boxes[root];
    b.flags |= Draw_Background;
    for (int k = 0; k < 3; ++k) b.bg_color[k] = PANEL_BG[k];
    b.bg_color[3] = 1;
    for (int k = 0; k < 4; ++k) b.padding[k] = 10;
    return root;
}

// ---------------------------------------------------------------------------

struct Editors {
    std::array<Color_Ramp_Stop, COLOR_RAMP_MAX_STOPS> stops{};
    int32_t stop_count = 3, interp = 0, selected_stop = 1;
    std::array<Curve_Point, CURVE_MAX_POINTS> curve{};
    int32_t curve_count = 4;
    Curve_Point rgb[4][CURVE_MAX_POINTS] = {};
    int32_t rgb_counts[4] = {2, 3, 2, 2};
    int32_t active = 1;
    int64_t slot = 5;
    static ui_nodes::Load_Texture_File_Result no_load(void*) { return {}; }
    Editors() {
        stops[0] = {0, {1, 0, 0, 1}};
        stops[1] = {0.5f, {0, 1, 0, 1}};
        stops[2] = {1, {0, 0, 1, 1}};
        const float s[4][2] = {{0, 0}, {0.25f, 0.15f}, {0.75f, 0.85f}, {1, 1}};
        for (int i = 0; i < 4; ++i) curve[i] = Curve_Point{s[i][0], s[i][1], 0, 0};
        for (int ch = 0; ch < 4; ++ch) {
            rgb[ch][0] = Curve_Point{0, 0, 0, 0};
            rgb[ch][1] = Curve_Point{1, 1, 0, 0};
        }
        rgb[1][1] = Curve_Point{0.4f, 0.7f, 0, 0};
        rgb[1][2] = Curve_Point{1, 1, 0, 0};
        rgb[2][1] = Curve_Point{1, 0.6f, 0, 0};
    }
    void build(UI_Context* ctx) {
        root_with_background(ctx);
        row_begin(ctx, "columns", fill(), fill(), 0, 0, 0, 16);
        column_begin(ctx, "left", fill(), fit(), 0, 0, 0, 12);
        gradient_slider(ctx, "##node_ramp_0", stops, &stop_count, &interp, &selected_stop);
        column_begin(ctx, "curve", fill(), fit(), 0, 0, 0, 4);
        curve_editor(ctx, curve, &curve_count, 0xFFFFFFFFu);
        box_end(ctx);
        progress_bar(ctx, 0.62f, "");
        texture_slot_picker(ctx, "Roughness##pick", &slot, {}, &Editors::no_load, nullptr);
        box_end(ctx);
        column_begin(ctx, "right", fill(), fit(), 0, 0, 0, 12);
        rgb_curve_editor(ctx, "##node_rgb_curve_0", rgb, rgb_counts, &active);
        box_end(ctx);
        box_end(ctx);
        const float panel[4] = {0, 0, 800, 440};
        viewport_gizmo_axes(ctx, panel, View_Rotation{});
        box_end(ctx);
    }
};

TEST(XvfbCurveWidgets, RampCurveRgbProgressAndGizmo) {
    Editors ed;
    Rect track, canvas, fill_box, bar, gizmo, rgb_canvas, thumb, name;
    Xvfb_Options opt;
    opt.between_frames = [&](Harness& h, int) {
        track = h.rect("##ramp_track_box");
        canvas = h.rect("curve");
        fill_box = h.rect("###Fill");
        if (const UI_Box* f = h.box("###Fill")) {
            const UI_Box& b = h.ctx.boxes[f->parent];
            bar = Rect{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
        }
        gizmo = h.rect("##ViewportGizmoAxes");
        rgb_canvas = h.rect("##rgb_canvas_1");
        thumb = h.rect("###TexThumb");
        name = h.rect("###TexPickerName");
    };
    const Screen_Grab g = run_frames_on_xvfb([&](UI_Context* ctx) { ed.build(ctx); }, 3, 800, 440, opt);
    if (g.skipped) GTEST_SKIP() << g.message;
    ASSERT_TRUE(g.ok) << g.message;
    EXPECT_TRUE(write_screen_grab_png(g, "xvfb_curve_widgets.png"));

    // Ramp bar: red at the left end, green in the middle, blue at the right.
    const float by = track.y + 11;
    const Pixel left = at(g, track.x + 3, by), mid = at(g, track.x + track.w * 0.5f, by),
                right = at(g, track.x + track.w - 3, by);
    EXPECT_GT(left.r, 200);
    EXPECT_LT(left.g + left.b, 60);
    EXPECT_GT(mid.g, 200);
    EXPECT_GT(right.b, 200);
    EXPECT_LT(right.r + right.g, 60);
    // The selected (middle) stop's marker is white around a green swatch.
    const Pixel marker_edge = at(g, track.x + track.w * 0.5f - 4, track.y + 30);
    EXPECT_GT(marker_edge.r, 220);
    const Pixel swatch = at(g, track.x + track.w * 0.5f, track.y + 30);
    EXPECT_GT(swatch.g, 200);
    EXPECT_LT(swatch.r, 60);

    // Curve canvas: dark background; the S curve passes through the middle
    // with its light stroke, the area below it is tinted by the fill.
    const float X = canvas.x + 6, Y = canvas.y + 6, W = canvas.w - 12, H = 150 - 12;
    const Pixel above = at(g, X + W * 0.15f, Y + H * 0.1f);
    EXPECT_NEAR(above.r, 22, 3);
    int stroke = 0;
    for (float y = Y + H * 0.5f - 3; y <= Y + H * 0.5f + 3; ++y) stroke += at(g, X + W * 0.5f, y).r > 150;
    EXPECT_GE(stroke, 1);
    const Pixel below = at(g, X + W * 0.6f, Y + H * 0.6f);
    EXPECT_GT(below.r, above.r + 6);

    // Progress bar: the accent fill covers 62% of the bar.
    EXPECT_NEAR(fill_box.w, 0.62f * (bar.w - 2), 1);
    const Pixel filled = at(g, bar.x + 6, bar.y + 11), empty = at(g, bar.x + bar.w - 6, bar.y + 11);
    EXPECT_GT(filled.r, empty.r + 80);

    // Gizmo: the red +X disc right of the centre, the green +Y disc above it
    // (mean over each disc, whose white label covers part of it).
    auto mean = [&](float cx, float cy) {
        int n = 0, r = 0, gr = 0, b = 0;
        for (float y = cy - 5; y <= cy + 5; ++y)
            for (float x = cx - 5; x <= cx + 5; ++x, ++n) {
                const Pixel p = at(g, x, y);
                r += p.r, gr += p.g, b += p.b;
            }
        return Pixel{r / n, gr / n, b / n};
    };
    const Pixel xd = mean(gizmo.x + 34 + 25.84f, gizmo.y + 34);
    EXPECT_GT(xd.r, xd.g + 60);
    const Pixel yd = mean(gizmo.x + 34, gizmo.y + 34 - 25.84f);
    EXPECT_GT(yd.g, yd.r + 60);

    // RGB editor on the red channel: its canvas shows.
    ASSERT_GT(rgb_canvas.w, 0);

    // A picker whose slot is not loaded: the amber ring in the thumbnail and
    // muted text beside it.
    const Pixel ring = at(g, thumb.x + thumb.w * 0.5f - 0.22f * 48 + 0.5f, thumb.y + 0.48f * 48);
    EXPECT_GT(ring.r, ring.b + 40);  // amber over the grey checkerboard
    int ink = 0;
    for (float y = name.y; y < name.y + name.h; ++y)
        for (float x = name.x; x < name.x + name.w; ++x) ink += at(g, x, y).r > 70;
    EXPECT_GT(ink, 20);
}

// ---------------------------------------------------------------------------

struct Loaded_Texture {
    rhi::_Texture texture;
    rhi::Texture_Heap heap;
};

std::vector<std::string> corpus_pngs(size_t n) {
    std::vector<std::string> names;
    const std::string dir = lmk_test::corpus_path("png");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Colour PngSuite images (basn2c, basn3p, basn6a: RGB, palette, RGBA).
            if (name.rfind("basn2c", 0) == 0 || name.rfind("basn3p", 0) == 0 || name.rfind("basn6a", 0) == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > n) names.resize(n);
    return names;
}

TEST(XvfbAssetWidgets, GalleryOfCorpusTexturesWithSelectedCard) {
    LMK_NEED_CORPUS();
    const std::vector<std::string> names = corpus_pngs(10);
    ASSERT_GE(names.size(), 6u);
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(lmk_test::corpus_path("png/") + n);
    std::vector<Loaded_Texture> textures(names.size());
    std::vector<ui_nodes::Texture_Catalog_Entry> entries(names.size());
    int64_t slot = 2;

    Xvfb_Options opt;
    opt.setup = [&](Harness&, void* rc, void* device) {
        auto* render = static_cast<UI_Render_Context*>(rc);
        for (size_t i = 0; i < names.size(); ++i) {
            const uint32_t err = image::load_gpu_texture_from_file_blit(
                static_cast<rhi::Device*>(device), render->queue, paths[i], image::Gpu_Texture_Options{},
                &textures[i].texture, &textures[i].heap);
            ASSERT_EQ(err, 0u) << paths[i];
            entries[i].slot_index = (int64_t)i;
            entries[i].gpu_texture_index = textures[i].texture.slot;
            entries[i].name = names[i];
            entries[i].path = paths[i];
            entries[i].width = entries[i].height = 32;
        }
    };
    opt.teardown = [&] {
        for (auto& t : textures) {
            rhi::destroy_texture(&t.texture);
            rhi::destroy_texture_heap(&t.heap);
        }
    };
    struct Card {
        Rect rect, thumb;
        int64_t slot;
    };
    std::vector<Card> cards;
    opt.between_frames = [&](Harness& h, int frame) {
        if (frame == 0) h.click_label("Browse...##browse_tex");
        cards.clear();
        for (const UI_Box& b : h.ctx.boxes) {
            if (b.label.rfind("##TexGalleryCard_", 0) != 0) continue;
            Card c;
            c.rect = Rect{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
            c.slot = std::stoll(std::string(b.label.substr(17)));
            const UI_Box& img = h.ctx.boxes[b.first_child];
            c.thumb = Rect{img.rect[0], img.rect[1], img.rect[2], img.rect[3]};
            cards.push_back(c);
        }
    };
    const Screen_Grab g = run_frames_on_xvfb(
        [&](UI_Context* ctx) {
            root_with_background(ctx);
            texture_slot_picker(ctx, "Base Color", &slot, entries);
            box_end(ctx);
        },
        4, 1000, 700, opt);
    if (g.skipped) GTEST_SKIP() << g.message;
    ASSERT_TRUE(g.ok) << g.message;
    EXPECT_TRUE(write_screen_grab_png(g, "xvfb_texture_gallery.png"));
    ASSERT_EQ(cards.size(), names.size());

    UI_Color accent;
    {
        Harness h;
        accent = h.ctx.theme.accent_2;
    }
    for (const Card& c : cards) {
        SCOPED_TRACE(c.slot);
        // The thumbnail shows the image: many colours inside it.
        std::vector<int> seen;
        for (float y = c.thumb.y + 4; y < c.thumb.y + c.thumb.h - 4; y += 3)
            for (float x = c.thumb.x + 4; x < c.thumb.x + c.thumb.w - 4; x += 3) {
                const Pixel p = at(g, x, y);
                seen.push_back((p.r >> 4) << 8 | (p.g >> 4) << 4 | (p.b >> 4));
            }
        std::sort(seen.begin(), seen.end());
        EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 4);
        // The selected card is outlined in the accent colour.
        const Pixel edge = at(g, c.rect.x + c.rect.w * 0.5f, c.rect.y + 0.5f);
        const bool accented = std::abs(edge.r - (int)(accent.r * 255)) < 40 &&
                              std::abs(edge.g - (int)(accent.g * 255)) < 40 &&
                              std::abs(edge.b - (int)(accent.b * 255)) < 40;
        EXPECT_EQ(accented, c.slot == 2);
    }
}

}  // namespace
