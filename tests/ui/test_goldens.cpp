// Reference renders of five interface scenes (about 256 x 160) compared with
// the stored images in tests/data/ui_goldens: at most 2/255 per channel, with
// at most 0.1 % of pixels beyond. LMK_UPDATE_UI_GOLDENS=1 rewrites them.
// The same scenes with the rasteriser's quad-replay derivatives must stay
// close to the closed-form widths the shader uses.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/png_reader_internal.h"
#include "image/png_writer.h"
#include "render_test_util.h"
#include "support/corpus.h"

using render_test::prim;
using ui::UI_Prim_Kind;

namespace {

constexpr uint32_t W = 256, H = 160;

// Appends boxes straight to the context with their final rectangles, so a scene needs no layout
// pass. add() returns an index rather than a reference because a later add() may move the boxes;
// use what box() returns before adding another.
struct Scene_Builder {
    ui::UI_Context* ctx;
    uint32_t add(float x, float y, float w, float h, uint32_t flags, const float bg[4] = nullptr,
                 const float border[4] = nullptr, float radius = 0, float border_width = 0) {
        ui::UI_Box& b = ctx->boxes.emplace_back();
        b.rect[0] = x, b.rect[1] = y, b.rect[2] = w, b.rect[3] = h;
        b.flags = flags;
        // A null colour leaves the box's default in place. The 16 bytes are four floats, RGBA.
        if (bg) std::memcpy(b.bg_color, bg, 16);
        if (border) std::memcpy(b.border_color, border, 16);
        for (float& r : b.corner_radius) r = radius;
        b.border_width = border_width;
        return (uint32_t)ctx->boxes.size() - 1;
    }
    ui::UI_Box& box(uint32_t i) { return ctx->boxes[i]; }
};

// Raw primitives from a custom draw (shapes no box flag asks for).
struct Raw_Prims {
    std::vector<ui::UI_Prim_GPU> prims;
};
// Copies the primitives behind data into the painter's list and drops those beyond its capacity.
// It runs while the frame is drawn, not while the scene is built, so the Raw_Prims must live until
// then.
void draw_raw(ui::UI_Context*, uint32_t, ui::Painter* p, void* data) {
    for (const ui::UI_Prim_GPU& q : ((Raw_Prims*)data)->prims)
        if (*p->count < p->capacity) p->prims[(*p->count)++] = q;
}

const float PANEL[4] = {0.11f, 0.11f, 0.13f, 1}, PANEL_2[4] = {0.16f, 0.17f, 0.2f, 1},
            EDGE[4] = {0.32f, 0.34f, 0.4f, 1}, ACCENT[4] = {0.26f, 0.52f, 0.96f, 1}, BG[4] = {0.055f, 0.055f, 0.06f, 1};

void scene_shapes(ui::UI_Context* ctx, Raw_Prims* raw) {
    Scene_Builder s{ctx};
    s.add(0, 0, W, H, ui::Draw_Background, BG);
    uint32_t a = s.add(12, 12, 110, 70, ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow, PANEL_2, EDGE, 8, 1);
    s.box(a).shadow_color[3] = 0.6f, s.box(a).shadow_offset[1] = 3, s.box(a).shadow_blur = 8;
    uint32_t b = s.add(136, 12, 108, 70, ui::Draw_Background | ui::Draw_Border, PANEL, ACCENT, 0, 2.5f);
    // Four different radii replace the single one given to add(), so a mix-up between corners
    // would show in the image.
    s.box(b).corner_radius[0] = 0, s.box(b).corner_radius[1] = 18, s.box(b).corner_radius[2] = 4, s.box(b).corner_radius[3] = 30;
    // A radius of 25 is half the height of 50, so the left and right ends are half circles joined
    // by short straight edges.
    s.add(24, 96, 60, 50, ui::Draw_Border, nullptr, EDGE, 25, 1.5f);
    const float pin[4] = {0.9f, 0.6f, 0.2f, 1};
    s.add(96, 104, 18, 18, ui::Draw_Diamond_Pin, pin, EDGE, 0, 1);
    s.add(120, 108, 10, 10, ui::Draw_Diamond_Pin, ACCENT);
    // The flags are 0, so this box draws nothing of its own and only carries the custom draw set
    // at the end.
    uint32_t canvas = s.add(140, 92, 110, 60, 0);
    // Six tiles of 16 pixels, 18 apart, run from x = 142 to 142 + 5 * 18 + 16 = 248 and so stay
    // inside the canvas box, which ends at 250.
    for (int k = 0; k < 6; ++k) {
        auto q = prim(UI_Prim_Kind::SDF_Glyph, 142 + 18.0f * k, 94, 16, 16, 0xE6E6E6FF);
        q.flags = (uint16_t)(6 + k);
        q.stroke_quarter = 6;
        raw->prims.push_back(q);
    }
    auto arc = prim(UI_Prim_Kind::Arc_Ring, 150, 114, 36, 36, 0x4D88F5FF);
    arc.aux0[0] = -1.2f, arc.aux0[1] = 2.2f, arc.stroke_quarter = 16, arc.radii_half[0] = 2;
    raw->prims.push_back(arc);
    auto arc2 = prim(UI_Prim_Kind::Arc_Ring, 196, 114, 36, 36, 0xF29A38FF);
    arc2.aux0[0] = 0.5f, arc2.aux0[1] = 1.0f, arc2.stroke_quarter = 10;
    raw->prims.push_back(arc2);
    // Hands over a pointer to the list, not its contents, so the list must stay alive until the
    // frame has been drawn.
    ui::box_equip_custom_draw(ctx, canvas, draw_raw, raw);
}

void scene_text(ui::UI_Context* ctx, Raw_Prims*) {
    Scene_Builder s{ctx};
    s.add(0, 0, W, H, ui::Draw_Background, BG);
    const struct {
        float y;
        uint8_t align;
        const char* text;
        float colour[4];
    } rows[] = {
        {8, 0, "Base Color", {0.95f, 0.95f, 0.95f, 1}},
        {32, 1, "Roughness 0.350", {0.7f, 0.75f, 0.85f, 1}},
        {56, 2, "Metalness", {0.95f, 0.7f, 0.3f, 1}},
        {80, 0, "Spectral path tracer: 550 nm", {0.5f, 0.85f, 0.55f, 1}},
    };
    // The rows are 22 high and 24 apart, and between them use the alignment values 0, 1 and 2.
    for (const auto& r : rows) {
        uint32_t i = s.add(10, r.y, 236, 22, ui::Draw_Background | ui::Draw_Text | ui::Clickable, PANEL_2, nullptr, 4);
        s.box(i).text = r.text;
        s.box(i).text_align = r.align;
        std::memcpy(s.box(i).text_color, r.colour, 16);
    }
    uint32_t m = s.add(10, 106, 110, 48, ui::Draw_Background | ui::Draw_Text, PANEL, nullptr, 4);
    s.box(m).text = "Two lines\nof text";
    // Clip_Content is set here on a box only 60 wide, so the label is cut at the box instead of
    // running on past it.
    uint32_t c = s.add(130, 106, 60, 48, ui::Draw_Background | ui::Draw_Border | ui::Draw_Text | ui::Clip_Content, PANEL,
                       EDGE, 4, 1);
    s.box(c).text = "Clipped label text";
}

void scene_wires(ui::UI_Context* ctx, Raw_Prims*) {
    Scene_Builder s{ctx};
    uint32_t grid = s.add(0, 0, W, H, ui::Draw_Canvas_Grid);
    // The box has neither a background nor a border flag, so the scroll, border width and corner
    // radius set here serve as inputs to the grid.
    s.box(grid).scroll[0] = 30, s.box(grid).scroll[1] = 20;
    s.box(grid).border_width = 1.0f;
    s.box(grid).corner_radius[0] = 16;
    s.box(grid).z_layer = ui::Z_Layer::Node_Canvas_Grid;
    const float card[4] = {0.18f, 0.19f, 0.22f, 1};
    const float cards[3][2] = {{14, 20}, {150, 12}, {150, 92}};
    uint32_t pins[6];
    for (int k = 0; k < 3; ++k) {
        uint32_t i = s.add(cards[k][0], cards[k][1], 92, 56, ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow, card,
                           EDGE, 6, 1);
        s.box(i).shadow_color[3] = 0.5f, s.box(i).shadow_offset[1] = 2;
        s.box(i).z_layer = ui::Z_Layer::Node_Cards;
        const float pin[4] = {0.85f, 0.75f, 0.3f, 1};
        // The pins are 10 wide and centred on the card's left and right edges: x - 5, and x + 92 -
        // 5 = x + 87. The card at x = 14 gets pins at 9 and 101. Index 2k holds the left pin of
        // card k and 2k + 1 the right one.
        pins[k * 2] = s.add(cards[k][0] - 5, cards[k][1] + 22, 10, 10, ui::Draw_Diamond_Pin, pin);
        pins[k * 2 + 1] = s.add(cards[k][0] + 87, cards[k][1] + 22, 10, 10, ui::Draw_Diamond_Pin, pin);
        s.box(pins[k * 2]).z_layer = s.box(pins[k * 2 + 1]).z_layer = ui::Z_Layer::Node_Cards;
    }
    // Joins two boxes by index, so both must have been added already. The end colour swaps red and
    // blue: 0.9, 0.7, 0.2 at the start becomes 0.2, 0.7, 0.9 at the end, which makes the gradient
    // and its direction visible.
    auto link = [&](uint32_t from, uint32_t to, float dash, bool front, float r, float g, float b) {
        ui::UI_Link l;
        l.start_box = from, l.end_box = to;
        l.start_color[0] = r, l.start_color[1] = g, l.start_color[2] = b, l.start_color[3] = 1;
        l.end_color[0] = b, l.end_color[1] = g, l.end_color[2] = r, l.end_color[3] = 1;
        l.dash_period = dash;
        l.front = front;
        ui::draw_bezier_link(ctx, l);
    };
    // Both links leave the right pin of the first card, one to the left pin of the second and one
    // to the left pin of the third.
    link(pins[1], pins[2], 0, false, 0.9f, 0.7f, 0.2f);
    link(pins[1], pins[4], 6, false, 0.3f, 0.6f, 0.95f);
    // This link is given points instead of boxes, to cover an end that is not attached to a pin.
    ui::UI_Link loose;
    loose.start[0] = 110, loose.start[1] = 140, loose.end[0] = 250, loose.end[1] = 150, loose.thickness = 1.5f;
    loose.start_color[0] = loose.start_color[1] = loose.start_color[2] = 0.8f, loose.start_color[3] = 1;
    loose.front = true;
    ui::draw_bezier_link(ctx, loose);
}

void draw_lut(ui::UI_Context*, uint32_t, ui::Painter* p, void*) {
    ui::painter_draw_lut_curve_1d(p, p->rect[0], p->rect[1], p->rect[2], p->rect[3], 0.9f, 0.1f, 0.2f, 1.8f, 0xF2F2F2FF,
                                  0x4D88F566, 2);
    const float a[4] = {0.9f, 0.2f, 0.1f, 1}, b[4] = {0.9f, 0.2f, 0.1f, 0};
    // Drawn 6 pixels below the box, at y = 44 + 56 + 6 = 106 in this scene, which works because
    // the box does not ask for clipping. Both ends have the same colour and only alpha runs from 1
    // to 0.
    ui::painter_draw_checkerboard_gradient_span(p, p->rect[0], p->rect[1] + p->rect[3] + 6, p->rect[2], 12, a, b, 3);
}

void scene_fills(ui::UI_Context* ctx, Raw_Prims*) {
    Scene_Builder s{ctx};
    s.add(0, 0, W, H, ui::Draw_Background, BG);
    const float red[4] = {1, 0, 0, 1};
    uint32_t sv = s.add(8, 8, 96, 96, ui::Fill_SV_Box, red, nullptr, 4);
    // For the picker fills in this scene scroll is not an offset: it carries the values the fill
    // is drawn for, here 0.7 and 0.6.
    s.box(sv).scroll[0] = 0.7f, s.box(sv).scroll[1] = 0.6f;
    uint32_t hue = s.add(110, 8, 14, 96, ui::Fill_Hue_Bar, nullptr, nullptr, 3);
    s.box(hue).scroll[0] = 0.3f;
    const float teal[4] = {0.1f, 0.7f, 0.6f, 0.6f};
    uint32_t alpha = s.add(8, 110, 116, 12, ui::Fill_Alpha_Bar, teal, nullptr, 3);
    s.box(alpha).scroll[0] = 0.5f;
    s.add(8, 128, 40, 24, ui::Fill_Swatch, teal, EDGE, 4, 1);
    uint32_t value = s.add(54, 128, 70, 10, ui::Fill_Value_Bar, red, nullptr, 2);
    s.box(value).scroll[0] = 0.8f;
    uint32_t kelvin = s.add(132, 8, 116, 12, ui::Fill_Kelvin_Bar, nullptr, nullptr, 3);
    s.box(kelvin).scroll[0] = 0.5f;
    uint32_t spectral = s.add(132, 26, 116, 12, ui::Fill_Spectral_Bar, nullptr, nullptr, 3);
    // A value of -1 lies outside the 0 to 1 range that the other bars here use.
    s.box(spectral).scroll[0] = -1;
    const float value_one[4] = {1, 1, 1, 1};
    uint32_t wheel = s.add(132, 44, 56, 56, ui::Fill_Hue_Wheel, value_one);
    s.box(wheel).scroll[0] = 0.15f, s.box(wheel).scroll[1] = 0.7f;
    uint32_t lut = s.add(194, 44, 54, 56, ui::Draw_Background, PANEL, nullptr, 0);
    // The data pointer can be null because draw_lut ignores it.
    ui::box_equip_custom_draw(ctx, lut, draw_lut, nullptr);
}

struct Image_Scene {
    rhi::_Texture* texture;
};

// Draws one texture twice: untinted with rounded corners, then tinted through the background
// colour with a shadow. On the second, a radius of 40 on an 80 pixel square makes a circle. The
// slot must come from a texture that has already been created.
void scene_image(ui::UI_Context* ctx, uint32_t slot) {
    Scene_Builder s{ctx};
    s.add(0, 0, W, H, ui::Draw_Background, BG);
    uint32_t a = s.add(16, 16, 128, 128, ui::Draw_Image, nullptr, nullptr, 16);
    s.box(a).texture_index = slot;
    const float tint[4] = {1, 0.8f, 0.6f, 1};
    uint32_t b = s.add(160, 16, 80, 80, ui::Draw_Image | ui::Draw_Shadow, tint, nullptr, 40);
    s.box(b).texture_index = slot;
    s.box(b).shadow_color[3] = 0.7f;
}

struct Golden_Fixture : render_test::Render_Fixture {
    rhi::Texture_Heap image_heap;
    rhi::_Texture image;
    // Kept in the fixture because the custom draw reads it through a pointer during draw_frame,
    // after build() has returned.
    Raw_Prims raw;

    void TearDown() override {
        // The texture lies in the heap's memory, so it goes first, and the base class comes last
        // because both were made on its device. This also runs when a test ended before
        // load_image.
        rhi::destroy_texture(&image);
        rhi::destroy_texture_heap(&image_heap);
        render_test::Render_Fixture::TearDown();
    }
    // Loads the corpus file into an RGBA8 texture; false when it cannot.
    bool load_image(const char* path) {
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
        image::Image img;
        // A file that cannot be opened gives no bytes, and the empty check stops before the
        // decoder is called.
        if (bytes.empty() || !image::_decode_png_from_memory_into(bytes.data(), (int64_t)bytes.size(), &img, false,
                                                                  std::pmr::get_default_resource()))
            return false;
        rhi::Texture_Desc d;
        d.width = (uint32_t)img.width, d.height = (uint32_t)img.height;
        d.format = rhi::Texture_Format::RGBA8_Unorm;
        d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
        const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&device, d);
        // The heap is sized for this one texture, which is placed at offset 0. Here false from the
        // heap call and 0 from the texture call mean success.
        EXPECT_FALSE(rhi::create_texture_heap(&device, info.size, false, &image_heap));
        EXPECT_EQ(rhi::create_placed_texture(&device, &image_heap, 0, &d, &image), 0u);
        rhi::texture_write_data(&image, img.pixels, d.width * 4, d.width, d.height);
        // The decoder leaves the pixels to the caller. They must go back to the allocator that
        // supplied them with their full size, four bytes per pixel, and only after the texture
        // write has read them.
        img.allocator->deallocate(img.pixels, (size_t)(img.width * img.height * 4));
        return true;
    }
    // Rebuilds the context by hand for one scene. The lists are reused between scenes, so whatever
    // was not cleared would appear in the next image. The root has to be added before the scene,
    // or the scene's first box would get index 0 and count as none.
    void build(int scene) {
        h->ctx.boxes.clear();
        h->ctx.links.clear();
        h->ctx.draw_cmds.clear();
        raw.prims.clear();
        h->ctx.boxes.emplace_back();  // root: index 0 means none
        switch (scene) {
        case 0: scene_shapes(&h->ctx, &raw); break;
        case 1: scene_text(&h->ctx, &raw); break;
        case 2: scene_wires(&h->ctx, &raw); break;
        case 3: scene_fills(&h->ctx, &raw); break;
        // image.slot is meaningful only once load_image has succeeded, so tests load the image
        // before they build scenes.
        default: scene_image(&h->ctx, image.slot); break;
        }
    }
};

// The order must match the switch in build(). The names also form the file names of the reference
// images, so renaming one needs its image renamed too.
const char* const SCENES[] = {"shapes", "text", "wires", "fills", "image"};

struct Difference {
    int max = 0;
    double beyond_fraction = 0;  // pixels with a channel more than 2/255 off
};
// Expects two RGBA8 images of the same, non-zero size. A pixel's difference is that of its worst
// channel: (10, 20, 30, 255) against (12, 17, 30, 255) gives 3, which is more than 2, so the pixel
// counts as beyond.
Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Difference d;
    size_t beyond = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        int m = 0;
        for (int k = 0; k < 4; ++k) m = std::max(m, std::abs((int)a[i + k] - (int)b[i + k]));
        d.max = std::max(d.max, m);
        beyond += m > 2;
    }
    d.beyond_fraction = (double)beyond / (double)(a.size() / 4);
    return d;
}

// On failure returns an empty vector and leaves w and h untouched, so a caller that starts them at
// 0 can tell a missing file by its size.
std::vector<uint8_t> read_png_rgba(const std::string& path, int64_t* w, int64_t* h) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    image::Image img;
    if (bytes.empty() ||
        !image::_decode_png_from_memory_into(bytes.data(), (int64_t)bytes.size(), &img, false, std::pmr::get_default_resource()))
        return {};
    std::vector<uint8_t> out(img.pixels, img.pixels + img.width * img.height * 4);
    img.allocator->deallocate(img.pixels, (size_t)(img.width * img.height * 4));
    *w = img.width, *h = img.height;
    return out;
}

}  // namespace

TEST_F(Golden_Fixture, ScenesMatchTheirReferenceImages) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(load_image(lmk_test::corpus_path("png/basn6a08.png").c_str()));
    // The null test comes first because building a std::string from a null pointer is undefined.
    // Only the exact value "1" turns updating on.
    const bool update = std::getenv("LMK_UPDATE_UI_GOLDENS") && std::string(std::getenv("LMK_UPDATE_UI_GOLDENS")) == "1";
    const std::string dir = std::string(LMK_TEST_DATA_DIR) + "/ui_goldens/";
    const char* out_dir = std::getenv("LMK_UI_GOLDEN_OUT");  // where to write this run's renders, when set
    for (int scene = 0; scene < 5; ++scene) {
        SCOPED_TRACE(SCENES[scene]);
        build(scene);
        ASSERT_GT(draw_frame(&rc, W, H), 0u);
        const std::vector<uint8_t> got = rgba8();
        const std::string path = dir + SCENES[scene] + ".png";
        // Written before the comparison, so that the render is there to look at when a scene does
        // not match.
        if (out_dir) image::write_png_rgba(std::string(out_dir) + "/" + SCENES[scene] + ".png", W, H, got);
        if (update) {
            ASSERT_TRUE(image::write_png_rgba(path, W, H, got));
            // A scene that was just rewritten is not compared, since it could only match itself.
            continue;
        }
        int64_t gw = 0, gh = 0;
        const std::vector<uint8_t> want = read_png_rgba(path, &gw, &gh);
        ASSERT_EQ(gw, (int64_t)W) << path << " missing: run with LMK_UPDATE_UI_GOLDENS=1 once and look at it";
        ASSERT_EQ(gh, (int64_t)H);
        const Difference d = compare(got, want);
        // Of the 256 * 160 = 40960 pixels, at most 40 may be beyond the limit. The largest single
        // difference is only reported, not limited.
        EXPECT_LE(d.beyond_fraction, 0.001) << "max difference " << d.max;
    }
}

// Reference renders with the quad-replay derivatives: the closed-form widths
// agree with them within a few levels at edges.
TEST_F(Golden_Fixture, ClosedFormWidthsAgreeWithQuadDerivatives) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(load_image(lmk_test::corpus_path("png/basn6a08.png").c_str()));
    ui::UI_Render_Context quad;
    // The last argument selects the quad-replay derivatives; rc, from the base fixture, draws the
    // closed-form version of the same scene.
    ui::create_render_context(&device, &queue, &quad, true);
    for (int scene = 0; scene < 5; ++scene) {
        SCOPED_TRACE(SCENES[scene]);
        build(scene);
        draw_frame(&rc, W, H);
        const std::vector<uint8_t> closed = rgba8();
        // The dirty flag belongs to the atlas, which both render contexts draw from. Drawing with
        // rc may have cleared it, so it is set again to make the second context take the glyphs as
        // well.
        h->ctx.atlas.dirty = true;
        draw_frame(&quad, W, H);
        const std::vector<uint8_t> replay = rgba8();
        const Difference d = compare(closed, replay);
        std::printf("[ %s ] closed form vs quad replay: max %d/255, %.3f %% of pixels beyond 2/255\n", SCENES[scene], d.max,
                    d.beyond_fraction * 100);
        // Edge pixels may differ by up to 48 levels here, but only few may differ at all
        // noticeably: 3 % of 40960 allows 1228 pixels beyond 2/255.
        EXPECT_LE(d.max, 48);
        EXPECT_LE(d.beyond_fraction, 0.03);
    }
    // Must happen inside the test, while the fixture's device still exists.
    ui::destroy_render_context(&quad);
}
