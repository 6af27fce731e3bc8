/*
 * Checks that applying a preset fills a theme with the expected colours and lengths, and that the
 * row heights follow the font. Themes come from a small helper that applies one preset to a new
 * theme, so the cases share no state; one theme is deliberately written twice to show that the
 * second preset replaces the first. Colours are compared exactly, without a tolerance, so a
 * changed palette literal has to be changed here too.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ui/font.h"
#include "ui/theme.h"

using ui::UI_Color;
using ui::UI_Theme;
using ui::UI_Theme_Preset;

namespace {
UI_Theme preset(UI_Theme_Preset p, const ui::UI_Font* font = nullptr) {
    UI_Theme t;
    ui::theme_apply_preset(&t, font, p);
    return t;
}
UI_Color rgb(float r, float g, float b, float a = 1) { return UI_Color{r, g, b, a}; }
}  // namespace

// In the first three rows the pressed button is accent_2 at a lower alpha (0.28, 0.28 and 0.25).
// Classic_Violet has an opaque colour of its own there, so the field cannot simply be derived from
// the accent.
TEST(Theme, PresetValues) {
    struct Case {
        UI_Theme_Preset p;
        UI_Color bg_0, accent_2, button_bg_pressed, drag_bg, tab_bg_active, drop_preview_border;
    } cases[] = {
        {UI_Theme_Preset::Lumarek_Amber_Charcoal, rgb(0.055f, 0.055f, 0.063f), rgb(0.902f, 0.494f, 0.133f),
         rgb(0.902f, 0.494f, 0.133f, 0.28f), rgb(0.078f, 0.078f, 0.09f), rgb(0.145f, 0.145f, 0.169f),
         rgb(0.953f, 0.612f, 0.071f)},
        {UI_Theme_Preset::Slate_Pro, rgb(0.055f, 0.063f, 0.075f), rgb(0.227f, 0.51f, 0.965f),
         rgb(0.227f, 0.51f, 0.965f, 0.28f), rgb(0.075f, 0.086f, 0.106f), rgb(0.165f, 0.188f, 0.227f),
         rgb(0.298f, 0.651f, 1.0f)},
        {UI_Theme_Preset::OLED_Pure_Black, rgb(0, 0, 0), rgb(0.961f, 0.62f, 0.043f), rgb(0.961f, 0.62f, 0.043f, 0.25f),
         rgb(0.016f, 0.016f, 0.024f), rgb(0.086f, 0.086f, 0.106f), rgb(0.984f, 0.749f, 0.141f)},
        {UI_Theme_Preset::Classic_Violet, rgb(0.025f, 0.029f, 0.036f), rgb(0.58f, 0.43f, 0.95f),
         rgb(0.18f, 0.15f, 0.26f), rgb(0.05f, 0.055f, 0.064f), rgb(0.095f, 0.075f, 0.145f),
         rgb(0.68f, 0.54f, 1.0f, 0.9f)},
    };
    for (const Case& c : cases) {
        UI_Theme t = preset(c.p);
        EXPECT_EQ(t.bg_0, c.bg_0) << ui::enum_name(c.p);
        EXPECT_EQ(t.accent_2, c.accent_2) << ui::enum_name(c.p);
        EXPECT_EQ(t.button_bg_pressed, c.button_bg_pressed) << ui::enum_name(c.p);
        EXPECT_EQ(t.drag_bg, c.drag_bg) << ui::enum_name(c.p);
        EXPECT_EQ(t.tab_bg_active, c.tab_bg_active) << ui::enum_name(c.p);
        EXPECT_EQ(t.drop_preview_border, c.drop_preview_border) << ui::enum_name(c.p);
        // Lengths are shared by every preset.
        EXPECT_EQ(t.tab_bar_height, 26);
        EXPECT_EQ(t.color_popup_width, 280);
        EXPECT_EQ(t.button_width.value, 64);
        EXPECT_EQ(t.button_width.min, 48);
        EXPECT_EQ(t.button_width.max, 160);
        // Index 1 is rounded and index 2 is square, so the radii are held per corner and one
        // shared value would fail here.
        EXPECT_EQ(t.tab_corner_radius[1], 2);
        EXPECT_EQ(t.tab_corner_radius[2], 0);
        EXPECT_EQ(t.image_corner_radius[3], 2);
        // Alpha is 1 in every palette slot.
        for (UI_Color c2 : {t.bg_0, t.bg_4, t.text_muted, t.accent_4, t.focus_border}) EXPECT_EQ(c2.a, 1);
    }
}

TEST(Theme, CrossPresetRules) {
    UI_Theme black = preset(UI_Theme_Preset::OLED_Pure_Black);
    for (UI_Color c : {black.bg_0, black.bg_3, black.tab_bar_bg, black.splitter_color, black.modal_title_bg})
        EXPECT_EQ(c, rgb(0, 0, 0));
    UI_Theme first = preset(UI_Theme_Preset::Lumarek_Amber_Charcoal);
    // The cast relies on the presets being numbered from 0. The loop stops before 3 because these
    // two equalities are not demanded of the last preset.
    for (int p = 0; p < 3; ++p) {
        UI_Theme t = preset((UI_Theme_Preset)p);
        EXPECT_EQ(t.focus_border, t.accent_2);
        EXPECT_EQ(t.accent_3, t.accent);
    }
    for (int p = 1; p < 4; ++p) {
        UI_Theme t = preset((UI_Theme_Preset)p);
        // Pointers to members let one loop compare the same twelve colours in each theme with the
        // reference theme.
        for (auto field : {&UI_Theme::axis_x, &UI_Theme::axis_y, &UI_Theme::axis_z, &UI_Theme::axis_w,
                           &UI_Theme::tab_close_bg, &UI_Theme::tab_close_bg_hot, &UI_Theme::tab_close_text,
                           &UI_Theme::tab_close_text_hot, &UI_Theme::popup_shadow, &UI_Theme::modal_scrim,
                           &UI_Theme::modal_shadow, &UI_Theme::image_tint})
            EXPECT_EQ(t.*field, first.*field);
    }
    // Applying a preset after another leaves nothing of the earlier one behind.
    UI_Theme t;
    ui::theme_apply_preset(&t, nullptr, UI_Theme_Preset::Classic_Violet);
    ui::theme_apply_preset(&t, nullptr, UI_Theme_Preset::Lumarek_Amber_Charcoal);
    EXPECT_TRUE(t == first);
    // Guards the line above: a comparison that returned true for any two themes would fail here.
    EXPECT_FALSE(t == preset(UI_Theme_Preset::Slate_Pro));
}

// The expected heights equal the line height plus 6, with 22 as the smallest: 20 gives 26, while
// 12 would give 18 and becomes 22. With no line height, ascent plus descent stands in, so 14 + 5 +
// 6 = 25. With neither, the size alone decides, and a font of zeros still gets 22.
TEST(Theme, RowHeightsFollowTheFont) {
    struct {
        float line_height, ascent, descent, size, want;
    } cases[] = {
        {20, 0, 0, 13, 26}, {12, 0, 0, 13, 22}, {15.13f, 0, 0, 13, 22}, {0, 14, 5, 13, 25}, {0, 0, 0, 20, 31}, {0, 0, 0, 0, 22},
    };
    for (auto c : cases) {
        ui::UI_Font font;
        font.line_height = c.line_height;
        font.ascent = c.ascent;
        font.descent = c.descent;
        font.size = c.size;
        UI_Theme t = preset(UI_Theme_Preset::Slate_Pro, &font);
        EXPECT_EQ(t.property_row_height, c.want) << c.line_height;
        for (float h : {t.input_height, t.drag_height, t.slider_height, t.dropdown_height, t.color_row_height,
                        t.section_header_height, t.selectable_height, t.menu_item_height, t.segmented_height})
            EXPECT_EQ(h, c.want);
        // Minimum, maximum and value are equal and strictness is 1, so layout has no room to
        // shrink or stretch the button's height.
        EXPECT_EQ(t.button_height.kind, ui::UI_Size_Kind::Pixels);
        EXPECT_EQ(t.button_height.value, c.want);
        EXPECT_EQ(t.button_height.min, c.want);
        EXPECT_EQ(t.button_height.max, c.want);
        EXPECT_EQ(t.button_height.strictness, 1);
        EXPECT_EQ(t.tab_bar_height, 26);  // not a row height
    }
}
