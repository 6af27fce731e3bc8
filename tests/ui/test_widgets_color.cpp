// Colour widgets and the colour picker through scripted frames.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "test_util.h"
#include "ui/widgets.h"
#include "ui/ui_internal.h"
#include "ui/widgets_color.h"

using namespace ui;
using namespace ui_test;

namespace {

// Hue is in degrees, value is the largest channel and may pass 1, and saturation is (max - min) /
// max. So {2, 1, 1} gives s = 1 / 2 = 0.5 and v = 2. For {-1, 0.5, 0.5} the ratio would be 1.5 /
// 0.5 = 3, and the expected 1 pins the clamp.
TEST(ColorConvert, Table) {
    const struct {
        float r, g, b, h, s, v;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},       {0.5f, 0.5f, 0.5f, 0, 0, 0.5f}, {2, 1, 1, 0, 0.5f, 2},  {0, 1, 0, 120, 1, 1},
        {0, 0, 1, 240, 1, 1},     {1, 0, 1, 300, 1, 1},           {1, 0.5f, 0, 30, 1, 1}, {-1, 0.5f, 0.5f, 180, 1, 0.5f},
        {1, 0, 0.5f, 330, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
        const HSV o = rgb_to_hsv(c.r, c.g, c.b);
        EXPECT_NEAR(o.h, c.h, 1e-4f);
        EXPECT_NEAR(o.s, c.s, 1e-6f);
        EXPECT_NEAR(o.v, c.v, 1e-6f);
    }
    // Hue wraps, so -30 and -30 + 360 = 330 must give the same colour.
    const RGB a = hsv_to_rgb(-30, 1, 1), b = hsv_to_rgb(330, 1, 1);
    EXPECT_NEAR(a.r, b.r, 1e-6f);
    EXPECT_NEAR(a.g, b.g, 1e-6f);
    EXPECT_NEAR(a.b, b.b, 1e-6f);
    // Saturation above 1 is treated as 1, which is why exact equality holds here.
    const RGB s15 = hsv_to_rgb(200, 1.5f, 0.8f), s1 = hsv_to_rgb(200, 1, 0.8f);
    EXPECT_EQ(s15.r, s1.r);
    EXPECT_EQ(s15.b, s1.b);
    // Value is not clamped: at hue 0 red is 3 itself and green is 3 * (1 - 0.5) = 1.5.
    const RGB v3 = hsv_to_rgb(0, 0.5f, 3);
    EXPECT_FLOAT_EQ(v3.r, 3);
    EXPECT_FLOAT_EQ(v3.g, 1.5f);
}

TEST(ColorConvert, HsvRoundTripProperty) {
    // The fixed seed repeats the same colours on a rerun, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    for (int i = 0; i < 5000; ++i) {
        const float r = u(rng), g = u(rng), b = u(rng);
        const HSV h = rgb_to_hsv(r, g, b);
        ASSERT_GE(h.h, 0);
        // 360 itself is excluded. A tiny negative hue plus 360 can round up to 360 in float, which
        // this bound would catch.
        ASSERT_LT(h.h, 360);
        const RGB o = hsv_to_rgb(h.h, h.s, h.v);
        ASSERT_NEAR(o.r, r, 2e-5f) << r << " " << g << " " << b;
        ASSERT_NEAR(o.g, g, 2e-5f) << r << " " << g << " " << b;
        ASSERT_NEAR(o.b, b, 2e-5f) << r << " " << g << " " << b;
    }
}

TEST(ColorHex, FormatsClampsAndAlpha) {
    UI_Context* ctx = nullptr;
    Harness h([&](UI_Context* c) { ctx = c; });
    h.frame();
    // 0.5 * 255 = 127.5 rounds up to 128, hence 80 in hex.
    EXPECT_EQ(color_to_hex(&h.ctx, false, 1, 0.5f, 0, 1), "#FF8000");
    EXPECT_EQ(color_to_hex(&h.ctx, true, 1, 0.5f, 0, 0.5f), "#FF800080");
    // 7 clamps to FF and -3 to 00, while 0.0019 * 255 is about 0.48 and rounds down to 00.
    EXPECT_EQ(color_to_hex(&h.ctx, false, 7, -3, 0.0019f, 1), "#FF0000");
    // NaN has to come out as 00, since a plain clamp by comparisons could let it through to the
    // integer conversion.
    EXPECT_EQ(color_to_hex(&h.ctx, false, NAN, 1, 0, 1), "#00FF00");
}

TEST(ColorPalette, PushesShiftAndDropTheLast) {
    Harness h;
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    _push_color_to_palette(&h.ctx, red);
    EXPECT_TRUE(h.ctx.color_palette_ready);
    EXPECT_EQ(h.ctx.color_palette[0][0], 1);
    // The first push on a fresh context must fill in the defaults before shifting, so slot 1 holds
    // default 0 and slot 9 holds default 8. Default 9 has fallen off.
    for (int i = 1; i < 10; ++i)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(h.ctx.color_palette[i][c], DEFAULT_COLOR_PALETTE[i - 1][c]);
    for (int i = 0; i < 9; ++i) _push_color_to_palette(&h.ctx, blue);
    EXPECT_EQ(h.ctx.color_palette[9][0], 1);  // red reached the last slot
    _push_color_to_palette(&h.ctx, blue);
    EXPECT_EQ(h.ctx.color_palette[9][0], 0);  // and is dropped
}

// A colour button, a second colour button hiding alpha, and an integer drop target.
struct Button_Panel {
    float a[4] = {1, 0.5f, 0, 0.5f};
    float b[4] = {0, 0, 1, 1};
    bool int_drop = false;
    uint64_t scope = 0;  // the id scope the buttons are drawn in
    // Declared last because members are initialised in declaration order and the callback reads
    // the fields above through this. The captured pointer also means a panel must not be copied or
    // moved.
    Harness h{[this](UI_Context* ctx) {
        root_begin(ctx, 4);
        // Read after the root box opens and before the buttons are drawn, so it matches the scope
        // their ids are made in.
        scope = id_stack_top(ctx);
        color_button(ctx, "Tint", a, true, 0);
        color_button(ctx, "Base", b, false, 0);
        box_begin(ctx, "IntTargetZone", Clickable);
        // The size goes on the current box, so this has to happen between box_begin and box_end.
        ctx->boxes[ctx->current_box].size[0] = px(100);
        ctx->boxes[ctx->current_box].size[1] = px(30);
        box_end(ctx);
        // Asks for the COLOR_RGBA payload as an int, whereas a colour here is four floats, so the
        // flag must stay false.
        if (drag_drop_target_accept<int>(ctx, "COLOR_RGBA").accepted) int_drop = true;
        box_end(ctx);
    }};
    // Rebuilds a swatch's box name from the scope XORed with the label's hash, in upper-case hex.
    // A frame must have run first, because scope is 0 until the callback sets it.
    Rect swatch(std::string_view label) {
        char buf[64];
        snprintf(buf, sizeof buf, "##Swatch_%llX", (unsigned long long)(scope ^ fnv1a64(label)));
        return h.rect(buf);
    }
};

TEST(ColorButton, DragAndDropRules) {
    Button_Panel p;
    p.h.frames(2);
    const Rect ta = p.swatch("Tint"), tb = p.swatch("Base");
    ASSERT_GT(ta.w, 0);
    // Integer target refuses the colour.
    const Rect zone = p.h.rect("IntTargetZone");
    p.h.drag(ta.cx(), ta.cy(), zone.cx(), zone.cy(), 6);
    p.h.frame();
    EXPECT_FALSE(p.int_drop);
    // Alpha 0.5 dropped on a button that hides alpha stores 1.0.
    p.h.drag(ta.cx(), ta.cy(), tb.cx(), tb.cy(), 6);
    p.h.frame();
    // The target started as {0, 0, 1, 1}, so red 1 and green 0.5 show that the drop arrived, and
    // alpha 1 shows that the source's 0.5 did not come with it.
    EXPECT_EQ(p.b[0], 1);
    EXPECT_EQ(p.b[1], 0.5f);
    EXPECT_EQ(p.b[3], 1);
}

TEST(ColorButton, ContextMenuCopyPasteAndPalette) {
    Button_Panel p;
    p.h.frames(2);
    const Rect tb = p.swatch("Base");
    // The menu's boxes are looked up by label, so a frame follows the right click to get them
    // drawn.
    p.h.click(tb.cx(), tb.cy(), Button::Right);
    p.h.frame();
    ASSERT_NE(p.h.box("Paste Color"), nullptr);
    EXPECT_FALSE(p.h.box("Paste Color")->flags & Clickable);  // disabled
    p.h.click_label("Copy Hex");
    // Base hides alpha, so its hex text has six digits. The copy also fills the context's own
    // colour clipboard, which is what enables Paste below.
    EXPECT_EQ(p.h.clipboard, "#0000FF");
    EXPECT_TRUE(p.h.ctx.color_clipboard_valid);
    const Rect ta = p.swatch("Tint");
    p.h.click(ta.cx(), ta.cy(), Button::Right);
    p.h.frame();
    EXPECT_TRUE(p.h.box("Paste Color")->flags & Clickable);
    p.h.click_label("Paste Color");
    // Tint was {1, 0.5, 0, 0.5}, so red 0 and blue 1 can only come from the pasted Base colour.
    EXPECT_EQ(p.a[0], 0);
    EXPECT_EQ(p.a[2], 1);
    EXPECT_EQ(p.a[3], 1);  // alpha from the copy (shown on this button)
    p.h.click(ta.cx(), ta.cy(), Button::Right);
    p.h.frame();
    p.h.click_label("Copy Float4");
    EXPECT_EQ(p.h.clipboard, "{0.0000, 0.0000, 1.0000, 1.0000}");
    p.h.click(ta.cx(), ta.cy(), Button::Right);
    p.h.frame();
    p.h.click_label("Save to Palette");
    // Saving pushes at the front: blue takes slot 0 and the first default moves to slot 1.
    EXPECT_EQ(p.h.ctx.color_palette[0][2], 1);
    EXPECT_EQ(p.h.ctx.color_palette[1][0], DEFAULT_COLOR_PALETTE[0][0]);
}

TEST(ColorEdit, Edit3LeavesColourUntouchedWithoutAChange) {
    // Values that a needless write-back would spoil: negative zero can lose its sign, 2.5 can be
    // clamped and NaN can be replaced.
    float c[3] = {-0.0f, 2.5f, NAN};
    int changes = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        changes += color_edit3(ctx, "Env", c);
        box_end(ctx);
    });
    h.frames(3);
    EXPECT_EQ(changes, 0);
    // The sign bit is tested because -0.0f == 0.0f is true and a plain comparison would miss the
    // loss.
    EXPECT_TRUE(std::signbit(c[0]));
    EXPECT_EQ(c[1], 2.5f);
    EXPECT_TRUE(std::isnan(c[2]));
}

// An open picker in a fixed panel.
struct Picker {
    float c[4];
    bool alpha;
    uint64_t key = 0;
    Harness h;
    // The callback reads c and alpha through this, so the harness is initialised after them. The
    // two frames in the body set key and create the layout, so tests can use st() and look up
    // boxes at once.
    explicit Picker(std::array<float, 4> start, bool with_alpha = true)
        : c{start[0], start[1], start[2], start[3]}, alpha(with_alpha), h([this](UI_Context* ctx) {
              root_begin(ctx, 4);
              column_begin(ctx, "panel", px(300), fit(), 0, 0, 0, 0);
              // Computed inside the same open boxes as the picker call, so that both see the same
              // id scope.
              key = color_picker_key(ctx, "Pick");
              color_picker(ctx, "Pick", c, alpha, 0);
              box_end(ctx);
              box_end(ctx);
          }, 800, 700) {
        h.frames(2);
    }
    Color_Picker_State* st() { return color_picker_state(&h.ctx, key); }
    // Replaces a field's text as a user would: click three quarters along the box, select all with
    // Super+A, type, then commit with Enter. The last frame lets the picker act on the entry
    // before the caller checks it.
    void type_into(std::string_view label, std::string_view text, uint8_t mods_for_click = 0) {
        const Rect r = h.rect(label);
        h.set_modifiers(mods_for_click);
        h.click(r.x + r.w * 0.75f, r.cy());
        h.set_modifiers(0);
        h.frame();
        h.key(Key_A, Mod_Super);
        // Modifiers are cleared before typing so that Super does not apply to the text.
        h.set_modifiers(0);
        h.type(text);
        h.key(Key_Enter);
        h.frame();
    }
};

TEST(ColorPicker, OpensHdrColourAsExposure) {
    Picker p({2, 1, 1, 1});
    // The largest channel, 2, is split off as exposure: log2(2) = 1 EV. What remains is {1, 0.5,
    // 0.5}, with value 1 and saturation 0.5, while old_color keeps the unscaled input.
    EXPECT_NEAR(p.st()->value, 1, 1e-6f);
    EXPECT_NEAR(p.st()->saturation, 0.5f, 1e-6f);
    EXPECT_NEAR(p.st()->exposure_ev, 1, 1e-6f);
    EXPECT_EQ(p.st()->old_color[0], 2);
    EXPECT_EQ(p.h.box("OverlayLabel")->text, "Exposure: +1.00 EV  (Max: 2.00)");
    // Dragging in the box keeps the factor 2.
    const Rect sv = p.h.rect("##SVBox");
    // A one-pixel drag near the top edge changes value slightly, so the output must still be the
    // factor 2 times the new value.
    p.h.drag(sv.x + sv.w * 0.5f, sv.y + 1, sv.x + sv.w * 0.5f, sv.y + 2, 1);
    EXPECT_NEAR(std::max({p.c[0], p.c[1], p.c[2]}), 2 * p.st()->value, 1e-4f);
    EXPECT_NEAR(p.st()->exposure_scale, 2, 1e-6f);
}

TEST(ColorPicker, ExposureWritesAndDimsTheCanvas) {
    // Pairs of exposure and expected canvas brightness. 2^-2 = 0.25 is used as it is, but 2^-4 =
    // 0.0625 is raised to the floor of 0.15.
    for (const auto& c : {std::pair{-2.0f, 0.25f}, std::pair{-4.0f, 0.15f}}) {
        Picker p({1, 0, 0, 1});
        const Rect r = p.h.rect("Exposure");
        // The press is made with Control held to open the field for typing, and the modifier is
        // cleared before the release.
        p.h.set_modifiers(Mod_Control);
        p.h.press_at(r.cx(), r.cy());
        p.h.set_modifiers(0);
        p.h.release();
        p.h.key(Key_A, Mod_Super);
        p.h.set_modifiers(0);
        p.h.type(std::to_string(c.first));
        p.h.key(Key_Enter);
        p.h.frame();
        // The stored colour has no such floor: at -4 EV red is 0.0625 although the canvas shows
        // 0.15.
        EXPECT_NEAR(p.c[0], std::exp2(c.first), 1e-6f);
        EXPECT_EQ(p.c[1], 0);
        EXPECT_NEAR(p.h.box("##SVBox")->bg_color[0], c.second, 1e-6f);  // hue 0 at full: red × dim
    }
}

TEST(ColorPicker, HexEntry) {
    const struct {
        const char* text;
        float r, a;  // the colour's red and alpha afterwards
    } cases[] = {
        {"ff000080", 1, 128 / 255.0f}, {"#ff000080", 1, 128 / 255.0f}, {"ff0000", 1, 0.25f},
        {"fff", 0.5f, 0.25f},          {"ff00zz", 0.5f, 0.25f},       {"##ff0000", 0.5f, 0.25f},
    };
    // Eight digits set alpha, with 80 hex = 128, and six leave it at 0.25. Three digits, a non-hex
    // digit or a second # reject the whole entry, so red stays 0.5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Picker p({0.5f, 0.5f, 0.5f, 0.25f});
        p.st()->exposure_ev = 1;  // an entry resets the exposure
        p.type_into("##HexInput", c.text);
        EXPECT_NEAR(p.c[0], c.r, 1e-6f);
        EXPECT_NEAR(p.c[3], c.a, 1e-6f);
        // Red is 1 just for the accepted entries, so rejected ones are not expected to reset the
        // exposure.
        if (c.r == 1) EXPECT_EQ(p.st()->exposure_ev, 0);
    }
    // Eight digits set alpha even on a picker that hides it.
    Picker hidden({0.5f, 0.5f, 0.5f, 1}, false);
    EXPECT_EQ(hidden.h.box("##AlphaRow"), nullptr);
    hidden.type_into("##HexInput", "00ff0040");
    EXPECT_EQ(hidden.c[1], 1);
    // 40 hex is 64, so alpha is 64 / 255 although no alpha row is drawn.
    EXPECT_NEAR(hidden.c[3], 64 / 255.0f, 1e-6f);
}

TEST(ColorPicker, SrgbRowStoresDecodedValue) {
    Picker p({0, 0, 0, 1});
    p.st()->mode = Color_Picker_Mode::RGB;
    p.st()->srgb_display = true;
    p.h.frames(2);
    p.type_into("Vec_R_Row", "0.5");
    // The typed 0.5 is a display value. Decoding gives ((0.5 + 0.055) / 1.055)^2.4, about 0.2140,
    // and that linear value is what gets stored.
    EXPECT_NEAR(p.c[0], 0.2140f, 5e-5f);
}

TEST(ColorPicker, GreyFromOutsideKeepsHue) {
    Picker p({0, 1, 0, 1});
    EXPECT_NEAR(p.st()->hue, 120, 1e-4f);
    // Written straight to the colour, bypassing the picker. Grey has no hue and converts to 0, so
    // the picker must keep its earlier 120 while still taking the new value.
    p.c[0] = p.c[1] = p.c[2] = 0.5f;
    p.h.frame();
    EXPECT_NEAR(p.st()->hue, 120, 1e-4f);
    EXPECT_NEAR(p.st()->value, 0.5f, 1e-6f);
}

TEST(ColorPicker, PaletteDropRightReleaseAndPlus) {
    Picker p({0.1f, 0.2f, 0.3f, 1});
    const Rect s3 = p.h.rect("##PalSlot_3");
    p.h.click(s3.cx(), s3.cy(), Button::Right);
    // A right click stores the current colour in that slot without shifting the others.
    EXPECT_EQ(p.h.ctx.color_palette[3][0], 0.1f);
    // Saved before the push, which should move slot 8 to slot 9.
    const float old9 = p.h.ctx.color_palette[8][0];
    p.h.click_label("+##AddPaletteBtn");
    EXPECT_EQ(p.h.ctx.color_palette[0][2], 0.3f);
    EXPECT_EQ(p.h.ctx.color_palette[9][0], old9);
    // Drop slot 0 (the pushed colour) on slot 5.
    const Rect s0 = p.h.rect("##PalSlot_0"), s5 = p.h.rect("##PalSlot_5");
    p.h.drag(s0.cx(), s0.cy(), s5.cx(), s5.cy(), 6);
    p.h.frame();
    EXPECT_EQ(p.h.ctx.color_palette[5][1], 0.2f);
    // A click on a slot picks it (alpha hidden: stays 1).
    const Rect s2 = p.h.rect("##PalSlot_2");
    p.h.click(s2.cx(), s2.cy());
    EXPECT_EQ(p.c[0], p.h.ctx.color_palette[2][0]);
}

// The CIE 1931 2° colour-matching functions at 380, 400, ..., 780 nm.
std::vector<std::array<double, 3>> load_cmf() {
    // A file that can't be opened gives an empty list, so callers check the row count before
    // indexing.
    std::ifstream f(lmk_test::corpus_path("../data/sky/nishita_cmf_xyz.txt"));
    std::vector<std::array<double, 3>> rows;
    std::array<double, 3> r{};
    while (f >> r[0] >> r[1] >> r[2]) rows.push_back(r);
    return rows;
}

// Converts XYZ to linear sRGB, cuts negative channels to 0 and scales the largest to 1. For (0, 1,
// 0) the matrix gives {-1.5372, 1.8758, -0.2040}, which becomes {0, 1, 0}.
std::array<double, 3> xyz_to_unit_rgb(double x, double y, double z) {
    std::array<double, 3> c{3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                            0.0557 * x - 0.2040 * y + 1.0570 * z};
    double m = 0;
    for (double& v : c) v = std::max(v, 0.0), m = std::max(m, v);
    // If no channel is positive the result stays black, avoiding 0 / 0.
    if (m > 0)
        for (double& v : c) v /= m;
    return c;
}

// The fit against the table: XYZ within 0.015 everywhere; the display colour
// (linear sRGB, largest channel 1) within 0.035 from 420 to 680 nm. Outside
// that band the table's luminance is below 0.005 and the fit's relative error
// grows (at 720 nm and beyond it turns the red into yellow or black).
TEST(ColorPicker, SpectralAgainstCie1931Table) {
    LMK_NEED_CORPUS();
    const auto cmf = load_cmf();
    // (780 - 380) / 20 + 1 = 21 rows. This must abort the test, since the loop below indexes all
    // of them.
    ASSERT_EQ(cmf.size(), 21u);
    for (int i = 0; i < 21; ++i) {
        const float nm = 380.0f + 20.0f * (float)i;
        SCOPED_TRACE(nm);
        const XYZ f = wavelength_to_xyz(nm);
        EXPECT_NEAR(f.x, cmf[i][0], 0.015);
        EXPECT_NEAR(f.y, cmf[i][1], 0.015);
        EXPECT_NEAR(f.z, cmf[i][2], 0.015);
        if (nm < 420 || nm > 680) continue;
        const auto ref = xyz_to_unit_rgb(cmf[i][0], cmf[i][1], cmf[i][2]);
        const RGB c = wavelength_to_rgb(nm);
        EXPECT_NEAR(c.r, ref[0], 0.035);
        EXPECT_NEAR(c.g, ref[1], 0.035);
        EXPECT_NEAR(c.b, ref[2], 0.035);
        EXPECT_FLOAT_EQ(std::max({c.r, c.g, c.b}), 1.0f);
    }
}

// Planck's law summed over the table (20 nm steps), to linear sRGB with the
// largest channel 1, then sRGB-encoded: the temperature fit is a fit of
// display values. Within 0.035 per channel from 2000 to 12000 K; at 1000 K the
// fit's green floor leaves 0.18.
TEST(ColorPicker, KelvinAgainstPlanckIntegratedWithCie1931) {
    LMK_NEED_CORPUS();
    const auto cmf = load_cmf();
    ASSERT_EQ(cmf.size(), 21u);
    for (float T : {1000.0f, 2000.0f, 3000.0f, 4000.0f, 5000.0f, 6500.0f, 8000.0f, 10000.0f, 12000.0f}) {
        SCOPED_TRACE(T);
        double X = 0, Y = 0, Z = 0;
        for (int i = 0; i < 21; ++i) {
            const double l = (380.0 + 20.0 * i) * 1e-9;
            // Dropping the constant is harmless because xyz_to_unit_rgb divides by the largest
            // channel, which cancels any common factor.
            const double B = 1.0 / (std::pow(l, 5) * (std::exp(0.014387769 / (l * T)) - 1));  // constant factor dropped
            X += B * cmf[i][0], Y += B * cmf[i][1], Z += B * cmf[i][2];
        }
        const auto ref = xyz_to_unit_rgb(X, Y, Z);
        const RGB c = kelvin_to_rgb(T);
        const double tol = T < 1500 ? 0.18 : 0.035;
        // The reference is linear, so it is encoded before being compared with the fit's display
        // values.
        EXPECT_NEAR(c.r, srgb_encode((float)ref[0]), tol);
        EXPECT_NEAR(c.g, srgb_encode((float)ref[1]), tol);
        EXPECT_NEAR(c.b, srgb_encode((float)ref[2]), tol);
    }
    const RGB w = kelvin_to_rgb(6500);
    EXPECT_GT(std::min({w.r, w.g, w.b}), 0.95f);
    EXPECT_EQ(kelvin_to_rgb(1000).b, 0);
    const RGB g = wavelength_to_rgb(550);
    EXPECT_EQ(std::max({g.r, g.g, g.b}), g.g);
    EXPECT_FLOAT_EQ(g.g, 1.0f);
}

TEST(ColorPicker, KelvinFieldStaysInRange) {
    Picker p({1, 1, 1, 1});
    // The mode is set first and frames are run so that the Kelvin field exists when type_into
    // looks it up.
    p.st()->mode = Color_Picker_Mode::Kelvin;
    p.h.frames(2);
    p.type_into("##KelvinScrub", "99999");
    // Out-of-range entries are clamped to 1000..12000, not rejected: 99999 becomes 12000 and 5
    // becomes 1000.
    EXPECT_EQ(p.st()->kelvin, 12000);
    p.type_into("##KelvinScrub", "5");
    EXPECT_EQ(p.st()->kelvin, 1000);
}

}  // namespace
