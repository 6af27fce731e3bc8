/*
 * Fills a theme with one of the built-in presets and fits its row heights to a font.
 * theme_apply_preset takes one column of the palette table, picks the tones and highlight strength
 * that go with it, and writes colours, sizes and paddings over a freshly reset theme. Classic
 * Violet takes many of its colours from literals instead of the palette. When a font is given, the
 * last step is theme_sync_font_metrics, which also works by itself after a change of font or
 * padding. Nothing is kept here between calls; all results live in the caller's theme.
 */
#include "ui/theme.h"

#include <algorithm>
#include <cmath>

#include "ui/font.h"

namespace ui {

namespace {

// Gives names to one column of the table below. The field order is the row order: row 0 is bg_0,
// row 5 is text, row 8 is accent and row 14 is focus_border, so a field moved or inserted here
// needs the same change in the rows.
struct Palette {
    UI_Color bg_0, bg_1, bg_2, bg_3, bg_4, text, text_secondary, text_muted, accent, accent_2, accent_3, accent_4,
        border, border_2, focus_border;
};

// Base palettes, one column per preset (alpha 1 everywhere).
const UI_Color PALETTE_TABLE[15][UI_THEME_PRESET_COUNT] = {
    {UI_Color{0.055f, 0.055f, 0.063f, 1}, UI_Color{0.055f, 0.063f, 0.075f, 1}, UI_Color{0.0f, 0.0f, 0.0f, 1}, UI_Color{0.025f, 0.029f, 0.036f, 1}},
    {UI_Color{0.086f, 0.086f, 0.094f, 1}, UI_Color{0.094f, 0.106f, 0.125f, 1}, UI_Color{0.031f, 0.031f, 0.039f, 1}, UI_Color{0.04f, 0.045f, 0.054f, 1}},
    {UI_Color{0.118f, 0.118f, 0.133f, 1}, UI_Color{0.133f, 0.149f, 0.18f, 1}, UI_Color{0.059f, 0.059f, 0.071f, 1}, UI_Color{0.052f, 0.058f, 0.068f, 1}},
    {UI_Color{0.067f, 0.067f, 0.075f, 1}, UI_Color{0.071f, 0.082f, 0.098f, 1}, UI_Color{0.0f, 0.0f, 0.0f, 1}, UI_Color{0.03f, 0.034f, 0.042f, 1}},
    {UI_Color{0.145f, 0.145f, 0.169f, 1}, UI_Color{0.165f, 0.188f, 0.227f, 1}, UI_Color{0.086f, 0.086f, 0.106f, 1}, UI_Color{0.062f, 0.068f, 0.08f, 1}},
    {UI_Color{0.949f, 0.941f, 0.925f, 1}, UI_Color{0.925f, 0.941f, 0.965f, 1}, UI_Color{0.929f, 0.929f, 0.937f, 1}, UI_Color{0.91f, 0.92f, 0.95f, 1}},
    {UI_Color{0.722f, 0.706f, 0.675f, 1}, UI_Color{0.667f, 0.706f, 0.769f, 1}, UI_Color{0.627f, 0.627f, 0.671f, 1}, UI_Color{0.67f, 0.69f, 0.74f, 1}},
    {UI_Color{0.51f, 0.494f, 0.467f, 1}, UI_Color{0.459f, 0.502f, 0.58f, 1}, UI_Color{0.408f, 0.408f, 0.451f, 1}, UI_Color{0.42f, 0.45f, 0.51f, 1}},
    {UI_Color{0.953f, 0.612f, 0.071f, 1}, UI_Color{0.298f, 0.651f, 1.0f, 1}, UI_Color{0.984f, 0.749f, 0.141f, 1}, UI_Color{0.64f, 0.5f, 1.0f, 1}},
    {UI_Color{0.902f, 0.494f, 0.133f, 1}, UI_Color{0.227f, 0.51f, 0.965f, 1}, UI_Color{0.961f, 0.62f, 0.043f, 1}, UI_Color{0.58f, 0.43f, 0.95f, 1}},
    {UI_Color{0.953f, 0.612f, 0.071f, 1}, UI_Color{0.298f, 0.651f, 1.0f, 1}, UI_Color{0.984f, 0.749f, 0.141f, 1}, UI_Color{0.68f, 0.54f, 1.0f, 1}},
    {UI_Color{0.827f, 0.329f, 0.0f, 1}, UI_Color{0.145f, 0.388f, 0.922f, 1}, UI_Color{0.851f, 0.467f, 0.024f, 1}, UI_Color{0.76f, 0.63f, 1.0f, 1}},
    {UI_Color{0.153f, 0.153f, 0.18f, 1}, UI_Color{0.145f, 0.165f, 0.204f, 1}, UI_Color{0.09f, 0.09f, 0.11f, 1}, UI_Color{0.105f, 0.115f, 0.135f, 1}},
    {UI_Color{0.2f, 0.2f, 0.231f, 1}, UI_Color{0.196f, 0.22f, 0.267f, 1}, UI_Color{0.133f, 0.133f, 0.157f, 1}, UI_Color{0.17f, 0.18f, 0.21f, 1}},
    {UI_Color{0.902f, 0.494f, 0.133f, 1}, UI_Color{0.227f, 0.51f, 0.965f, 1}, UI_Color{0.961f, 0.62f, 0.043f, 1}, UI_Color{0.58f, 0.43f, 0.95f, 1}},};

// Reads column `preset` from top to bottom. There is no range check, so the caller must pass an
// index from 0 to UI_THEME_PRESET_COUNT - 1. Column 3, for instance, gives accent {0.64, 0.5, 1.0}
// from row 8.
Palette _palette(int preset) {
    UI_Color c[15];
    for (int i = 0; i < 15; ++i) c[i] = PALETTE_TABLE[i][preset];
    // The fields are filled by position and share one type, so the compiler cannot catch a swapped
    // pair.
    return Palette{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14]};
}

// Tones shared by several style fields of the first three presets.
const UI_Color FIELD_TONE[3] = {{0.078f, 0.078f, 0.09f, 1}, {0.075f, 0.086f, 0.106f, 1}, {0.016f, 0.016f, 0.024f, 1}};
// Hover colour for borders, the splitter and the scrollbar thumb. Like the other tone arrays it
// has three entries, so index 3 would read past its end.
const UI_Color HOVER_TONE[3] = {{0.29f, 0.29f, 0.333f, 1}, {0.275f, 0.314f, 0.384f, 1}, {0.212f, 0.212f, 0.251f, 1}};
// Backgrounds of popups, tooltips and the drag badge; alpha 0.98 lets a trace of what lies beneath
// through.
const UI_Color POPUP_TONE[3] = {{0.106f, 0.106f, 0.122f, 0.98f}, {0.106f, 0.122f, 0.149f, 0.98f},
                                {0.039f, 0.039f, 0.055f, 0.98f}};
// Alpha laid on accent_2 for states such as pressed and selected, so the colour beneath shows
// through the tint.
const float HIGHLIGHT_ALPHA[3] = {0.28f, 0.28f, 0.25f};

UI_Color _with_alpha(UI_Color c, float a) {
    c.a = a;
    return c;
}

// Taking the array by reference makes a destination of another length a compile error. For
// standard_padding, elements 0 and 2 are the vertical pair: theme_sync_font_metrics adds them to
// the line height.
void _set4(float (&dst)[4], float a, float b, float c, float d) {
    dst[0] = a;
    dst[1] = b;
    dst[2] = c;
    dst[3] = d;
}

}  // namespace

// `font` may be null. `t` is overwritten whole, so a caller's own changes have to be made after
// this call, not before.
void theme_apply_preset(UI_Theme* t, const UI_Font* font, UI_Theme_Preset preset) {
    int p = (int)preset;
    // A preset outside the table, negative or too large, becomes column 0 before anything is
    // indexed with it.
    if (p < 0 || p >= UI_THEME_PRESET_COUNT) p = 0;
    const bool violet = preset == UI_Theme_Preset::Classic_Violet;
    const Palette P = _palette(p);
    // Classic Violet spells its style colours out; the tones belong to the others.
    const int tone = violet ? 0 : p;
    // A further preset needs an entry in each tone array as well as a palette column, because
    // every preset but Classic Violet indexes the tones with its own number.
    const UI_Color tone_field = FIELD_TONE[tone], tone_hover = HOVER_TONE[tone], tone_popup = POPUP_TONE[tone];
    const float hl = HIGHLIGHT_ALPHA[tone];

    *t = UI_Theme{};
    // The row heights of 22 set in this function are the ones that stay when no font is given; a
    // font replaces them at the end.
    t->property_row_height = 22;
    _set4(t->standard_padding, 3, 6, 3, 6);
    t->bg_0 = P.bg_0;
    t->bg_1 = P.bg_1;
    t->bg_2 = P.bg_2;
    t->bg_3 = P.bg_3;
    t->bg_4 = P.bg_4;
    t->text = P.text;
    t->text_secondary = P.text_secondary;
    t->text_muted = P.text_muted;
    t->accent = P.accent;
    t->accent_2 = P.accent_2;
    t->accent_3 = P.accent_3;
    t->accent_4 = P.accent_4;
    t->border = P.border;
    t->border_2 = P.border_2;
    t->focus_border = P.focus_border;
    t->default_corner_radius = 4.0f;
    _set4(t->panel_corner_radius, 2.0f, 2.0f, 2.0f, 2.0f);
    t->panel_border_width = 1.0f;
    _set4(t->overlay_corner_radius, 3.0f, 3.0f, 3.0f, 3.0f);
    t->button_width = UI_Size{UI_Size_Kind::Pixels, 64.0f, 48.0f, 160.0f, 1.0f};
    t->button_height = UI_Size{UI_Size_Kind::Pixels, 22.0f, 22.0f, 22.0f, 1.0f};
    _set4(t->button_padding, 3.0f, 10.0f, 3.0f, 10.0f);
    t->button_corner_radius = 3.0f;
    t->button_border_width = 1.0f;
    t->button_bg = violet ? UI_Color{0.07f, 0.077f, 0.09f, 1.0f} : P.bg_2;
    t->button_bg_hovered = violet ? UI_Color{0.105f, 0.112f, 0.13f, 1.0f} : P.bg_4;
    // For column 0 this is accent_2 {0.902, 0.494, 0.133} with its alpha lowered from 1 to 0.28;
    // the palette's own copy keeps alpha 1.
    t->button_bg_pressed = violet ? UI_Color{0.18f, 0.15f, 0.26f, 1.0f} : _with_alpha(P.accent_2, hl);
    t->button_text = violet ? UI_Color{0.88f, 0.89f, 0.93f, 1.0f} : P.text;
    t->button_border = violet ? UI_Color{0.14f, 0.15f, 0.18f, 1.0f} : P.border;
    t->button_border_hovered = violet ? UI_Color{0.23f, 0.24f, 0.29f, 1.0f} : tone_hover;
    t->button_border_pressed = violet ? P.accent_2 : P.accent_2;
    t->tab_bar_height = 26.0f;
    t->tab_bar_gap = 1.0f;
    _set4(t->tab_bar_padding, 2.0f, 2.0f, 2.0f, 2.0f);
    t->tab_bar_bg = violet ? P.bg_3 : P.bg_3;
    _set4(t->tab_padding, 3.0f, 10.0f, 3.0f, 10.0f);
    t->tab_gap = 4.0f;
    // Rounds only the first two corners. open_tab_bar takes element 0 for the tab bar's own first
    // two corners, so a change here reaches both.
    _set4(t->tab_corner_radius, 2.0f, 2.0f, 0.0f, 0.0f);
    t->tab_bg = violet ? UI_Color{0.045f, 0.049f, 0.058f, 1.0f} : P.bg_1;
    t->tab_bg_hovered = violet ? UI_Color{0.075f, 0.08f, 0.094f, 1.0f} : P.bg_2;
    t->tab_bg_active = violet ? UI_Color{0.095f, 0.075f, 0.145f, 1.0f} : P.bg_4;
    t->tab_border = violet ? UI_Color{0.085f, 0.092f, 0.108f, 1.0f} : P.border;
    t->tab_border_hovered = violet ? UI_Color{0.16f, 0.17f, 0.2f, 1.0f} : tone_hover;
    t->tab_border_active = violet ? P.accent_2 : P.accent_2;
    t->tab_border_width = 1.0f;
    t->tab_text = violet ? UI_Color{0.56f, 0.58f, 0.64f, 1.0f} : P.text_muted;
    t->tab_text_hovered = violet ? UI_Color{0.78f, 0.79f, 0.84f, 1.0f} : P.text_secondary;
    t->tab_text_active = violet ? UI_Color{0.93f, 0.91f, 1.0f, 1.0f} : P.text;
    t->tab_close_size = 14.0f;
    t->tab_close_corner_radius = 2.0f;
    // Alpha 0 hides the background until draw_tab_close finds the button hovered or held. The four
    // close button colours are the same in every preset.
    t->tab_close_bg = UI_Color{0.0f, 0.0f, 0.0f, 0.0f};
    t->tab_close_bg_hot = UI_Color{0.16f, 0.11f, 0.2f, 1.0f};
    t->tab_close_text = UI_Color{0.45f, 0.47f, 0.53f, 1.0f};
    t->tab_close_text_hot = UI_Color{0.82f, 0.74f, 0.95f, 1.0f};
    t->splitter_thickness = 5.0f;
    // Limits for the std::clamp in splitter, which needs the minimum not to exceed the maximum.
    // With 1000 points to share, they keep the first pane's portion between 100 and 900.
    t->split_ratio_min = 0.1f;
    t->split_ratio_max = 0.9f;
    t->splitter_color = violet ? UI_Color{0.03f, 0.034f, 0.04f, 1.0f} : P.bg_3;
    t->splitter_color_hovered = violet ? UI_Color{0.16f, 0.14f, 0.22f, 1.0f} : tone_hover;
    t->splitter_color_active = violet ? P.accent_2 : P.accent_2;
    t->dock_crossing_grab_range = 6.0f;
    t->scrollbar_hit_thickness = 6.0f;
    t->scrollbar_thickness = 6.0f;
    t->scrollbar_edge_inset = 1.0f;
    t->scrollbar_margin_start = 1.0f;
    t->scrollbar_margin_end = 1.0f;
    t->scrollbar_min_thumb = 28.0f;
    t->scrollbar_thumb_radius = 3.0f;
    t->scrollbar_layout_thickness = 4.0f;
    t->scrollbar_thumb = violet ? UI_Color{0.23f, 0.24f, 0.28f, 0.9f} : P.border_2;
    t->scrollbar_thumb_hovered = violet ? UI_Color{0.4f, 0.36f, 0.5f, 0.95f} : tone_hover;
    t->scrollbar_thumb_active = violet ? P.accent_2 : P.accent_2;
    _set4(t->scroll_area_padding, 4.0f, 4.0f, 4.0f, 4.0f);
    t->scroll_area_gap = 4.0f;
    t->scroll_step = 24.0f;
    t->dock_drag_threshold = 4.0f;
    t->drop_preview_fill = violet ? UI_Color{0.32f, 0.23f, 0.58f, 0.24f} : _with_alpha(P.accent_2, hl);
    // The outline is far more opaque than the fill, 0.9 against 0.24 in Classic Violet and 1
    // against 0.28 or 0.25 elsewhere, so the edge of the preview stands out from its tint.
    t->drop_preview_border = violet ? _with_alpha(P.accent_3, 0.9f) : P.accent;
    t->drop_preview_border_width = 1.0f;
    t->drop_preview_corner_radius = 2.0f;
    t->dock_drag_badge_bg = violet ? UI_Color{0.075f, 0.065f, 0.1f, 0.96f} : tone_popup;
    t->dock_drag_badge_border = violet ? UI_Color{0.42f, 0.32f, 0.65f, 1.0f} : P.accent_2;
    t->dock_drag_badge_corner_radius = 3.0f;
    _set4(t->dock_drag_badge_padding, 4.0f, 8.0f, 4.0f, 8.0f);
    t->dock_tab_drag_threshold = 5.0f;
    _set4(t->badge_padding, 3.0f, 6.0f, 3.0f, 6.0f);
    t->badge_corner_radius = 2.0f;
    t->badge_border_width = 1.0f;
    t->badge_bg = violet ? UI_Color{0.1f, 0.08f, 0.16f, 1.0f} : _with_alpha(P.accent_2, hl);
    t->badge_text = violet ? UI_Color{0.76f, 0.66f, 1.0f, 1.0f} : P.accent;
    t->badge_border = violet ? UI_Color{0.29f, 0.23f, 0.42f, 1.0f} : P.border_2;
    t->checkbox_size = 16.0f;
    t->checkbox_corner_radius = 3.0f;
    t->checkbox_border_width = 1.0f;
    t->checkbox_gap = 6.0f;
    // Checkboxes, drags, inputs and dropdowns share this resting tone outside Classic Violet, so a
    // change to FIELD_TONE moves them all.
    t->checkbox_bg = violet ? UI_Color{0.055f, 0.06f, 0.07f, 1.0f} : tone_field;
    t->checkbox_bg_hovered = violet ? UI_Color{0.085f, 0.09f, 0.105f, 1.0f} : P.bg_2;
    t->checkbox_bg_checked = violet ? P.accent_2 : P.accent_2;
    t->checkbox_border = violet ? UI_Color{0.2f, 0.21f, 0.24f, 1.0f} : P.border_2;
    t->checkbox_border_hovered = violet ? UI_Color{0.34f, 0.32f, 0.4f, 1.0f} : tone_hover;
    // Near white in every preset, since the mark has to show against the accent_2 of a checked
    // box.
    t->checkbox_check = violet ? UI_Color{0.96f, 0.95f, 1.0f, 1.0f} : UI_Color{0.98f, 0.98f, 0.99f, 1.0f};
    t->segmented_height = 22.0f;
    _set4(t->segmented_padding, 0.0f, 0.0f, 0.0f, 0.0f);
    t->segmented_gap = 1.0f;
    t->segmented_corner_radius = 3.0f;
    t->segmented_border_width = 1.0f;
    t->segmented_bg = violet ? UI_Color{0.025f, 0.028f, 0.034f, 1.0f} : P.bg_0;
    t->segment_bg = violet ? UI_Color{0.065f, 0.072f, 0.085f, 1.0f} : P.bg_2;
    t->segment_bg_hovered = violet ? UI_Color{0.105f, 0.112f, 0.13f, 1.0f} : P.bg_4;
    t->segment_bg_selected = violet ? UI_Color{0.42f, 0.32f, 0.72f, 1.0f} : P.accent_2;
    t->segment_text = violet ? UI_Color{0.72f, 0.74f, 0.8f, 1.0f} : P.text_secondary;
    t->segment_text_selected = violet ? UI_Color{0.98f, 0.97f, 1.0f, 1.0f} : UI_Color{0.99f, 0.99f, 1.0f, 1.0f};
    t->slider_height = 22.0f;
    t->slider_corner_radius = 3.0f;
    t->slider_inset = 1.0f;
    t->slider_fill = violet ? UI_Color{0.52f, 0.39f, 0.84f, 1.0f} : P.accent_2;
    t->drag_height = 22.0f;
    t->drag_corner_radius = 3.0f;
    t->drag_border_width = 1.0f;
    _set4(t->drag_padding, 3.0f, 8.0f, 3.0f, 8.0f);
    t->drag_bg = violet ? UI_Color{0.05f, 0.055f, 0.064f, 1.0f} : tone_field;
    t->drag_bg_hovered = violet ? UI_Color{0.075f, 0.08f, 0.094f, 1.0f} : P.bg_2;
    t->drag_bg_active = violet ? UI_Color{0.11f, 0.085f, 0.16f, 1.0f} : P.bg_4;
    t->drag_border = violet ? UI_Color{0.2f, 0.22f, 0.26f, 1.0f} : P.border_2;
    t->drag_border_hovered = violet ? UI_Color{0.28f, 0.3f, 0.36f, 1.0f} : tone_hover;
    t->drag_border_active = violet ? P.accent_2 : P.accent_2;
    t->drag_text = violet ? UI_Color{0.85f, 0.86f, 0.9f, 1.0f} : P.text;
    t->vector_component_gap = 3.0f;
    t->vector_row_gap = 4.0f;
    // Axis colours do not follow the preset: x stays red, y green, z blue and w grey in each of
    // them.
    t->axis_x = UI_Color{0.92f, 0.25f, 0.27f, 1.0f};
    t->axis_y = UI_Color{0.34f, 0.78f, 0.44f, 1.0f};
    t->axis_z = UI_Color{0.32f, 0.52f, 0.95f, 1.0f};
    t->axis_w = UI_Color{0.72f, 0.72f, 0.76f, 1.0f};
    t->input_height = 22.0f;
    t->input_corner_radius = 3.0f;
    t->input_border_width = 1.0f;
    _set4(t->input_padding, 3.0f, 6.0f, 3.0f, 6.0f);
    t->input_label_gap = 6.0f;
    t->caret_width = 1.0f;
    t->input_bg = violet ? P.bg_1 : tone_field;
    t->input_bg_hovered = violet ? UI_Color{0.06f, 0.065f, 0.077f, 1.0f} : P.bg_2;
    // Outside Classic Violet a focused input keeps its resting background, so focus shows in the
    // accent_2 border instead.
    t->input_bg_focused = violet ? UI_Color{0.05f, 0.045f, 0.068f, 1.0f} : tone_field;
    t->input_border = violet ? UI_Color{0.13f, 0.14f, 0.16f, 1.0f} : P.border;
    t->input_border_hovered = violet ? UI_Color{0.23f, 0.24f, 0.28f, 1.0f} : tone_hover;
    t->input_border_focused = violet ? P.accent_2 : P.accent_2;
    t->input_text_color = violet ? UI_Color{0.9f, 0.91f, 0.94f, 1.0f} : P.text;
    t->input_placeholder = violet ? UI_Color{0.39f, 0.42f, 0.48f, 1.0f} : P.text_muted;
    t->input_selection = violet ? UI_Color{0.37f, 0.28f, 0.62f, 0.65f} : _with_alpha(P.accent_2, hl);
    t->input_caret = violet ? UI_Color{0.74f, 0.61f, 1.0f, 1.0f} : P.accent;
    t->section_header_height = 22.0f;
    _set4(t->section_header_padding, 3.0f, 6.0f, 3.0f, 6.0f);
    t->section_corner_radius = 2.0f;
    t->section_bg = violet ? UI_Color{0.05f, 0.055f, 0.064f, 1.0f} : P.bg_2;
    t->section_header_hovered = violet ? UI_Color{0.075f, 0.08f, 0.094f, 1.0f} : P.bg_4;
    t->section_header_pressed = violet ? UI_Color{0.1f, 0.08f, 0.15f, 1.0f} : _with_alpha(P.accent_2, hl);
    t->section_border = violet ? UI_Color{0.095f, 0.102f, 0.118f, 1.0f} : P.border;
    t->section_arrow = violet ? UI_Color{0.57f, 0.58f, 0.64f, 1.0f} : P.text_secondary;
    t->section_title = violet ? UI_Color{0.8f, 0.81f, 0.86f, 1.0f} : P.text;
    t->selectable_height = 22.0f;
    _set4(t->selectable_padding, 3.0f, 8.0f, 3.0f, 8.0f);
    t->selectable_corner_radius = 2.0f;
    t->selectable_bg_hovered = violet ? UI_Color{0.085f, 0.09f, 0.105f, 1.0f} : P.bg_2;
    t->selectable_bg_selected = violet ? UI_Color{0.16f, 0.125f, 0.235f, 1.0f} : _with_alpha(P.accent_2, hl);
    t->selectable_text = violet ? UI_Color{0.72f, 0.73f, 0.78f, 1.0f} : P.text_secondary;
    t->selectable_text_selected = violet ? UI_Color{0.94f, 0.92f, 1.0f, 1.0f} : P.text;
    t->popup_bg = violet ? UI_Color{0.055f, 0.06f, 0.07f, 0.98f} : tone_popup;
    t->popup_border = violet ? UI_Color{0.19f, 0.2f, 0.23f, 1.0f} : P.border_2;
    t->popup_corner_radius = 3.0f;
    _set4(t->popup_padding, 2.0f, 4.0f, 2.0f, 4.0f);
    t->popup_shadow = UI_Color{0.0f, 0.0f, 0.0f, 0.5f};
    t->popup_shadow_blur = 14.0f;
    t->menu_item_height = 22.0f;
    _set4(t->menu_item_padding, 3.0f, 8.0f, 3.0f, 8.0f);
    t->menu_item_bg_hovered = violet ? UI_Color{0.1f, 0.085f, 0.15f, 1.0f} : _with_alpha(P.accent_2, hl);
    t->menu_item_text = violet ? UI_Color{0.84f, 0.85f, 0.89f, 1.0f} : P.text;
    t->menu_shortcut_text = violet ? UI_Color{0.42f, 0.44f, 0.5f, 1.0f} : P.text_muted;
    t->menu_divider = violet ? UI_Color{0.13f, 0.14f, 0.16f, 1.0f} : P.border;
    t->dropdown_height = 22.0f;
    t->dropdown_corner_radius = 3.0f;
    t->dropdown_bg = violet ? UI_Color{0.05f, 0.055f, 0.064f, 1.0f} : tone_field;
    t->dropdown_bg_hovered = violet ? UI_Color{0.075f, 0.08f, 0.094f, 1.0f} : P.bg_2;
    t->dropdown_border = violet ? UI_Color{0.15f, 0.16f, 0.19f, 1.0f} : P.border_2;
    t->dropdown_arrow = violet ? UI_Color{0.58f, 0.6f, 0.66f, 1.0f} : P.text_secondary;
    t->color_popup_width = 280.0f;
    t->color_row_height = 22.0f;
    t->tooltip_bg = violet ? UI_Color{0.02f, 0.023f, 0.028f, 0.98f} : tone_popup;
    t->tooltip_border = violet ? UI_Color{0.19f, 0.2f, 0.23f, 1.0f} : P.border_2;
    t->tooltip_corner_radius = 2.0f;
    _set4(t->tooltip_padding, 5.0f, 7.0f, 5.0f, 7.0f);
    t->tooltip_text = violet ? UI_Color{0.87f, 0.88f, 0.92f, 1.0f} : P.text;
    // Like the popup and modal shadows, a literal dark colour at partial alpha, so it darkens what
    // is beneath in any preset.
    t->modal_scrim = UI_Color{0.005f, 0.006f, 0.008f, 0.68f};
    t->modal_bg = violet ? P.bg_2 : P.bg_2;
    t->modal_border = violet ? UI_Color{0.19f, 0.2f, 0.23f, 1.0f} : P.border_2;
    t->modal_title_bg = violet ? P.bg_3 : P.bg_3;
    t->modal_shadow = UI_Color{0.0f, 0.0f, 0.0f, 0.6f};
    t->modal_shadow_blur = 18.0f;
    // White at full alpha counts as no tint, which is one of the conditions render.h sets for
    // drawing an image as texels.
    t->image_tint = UI_Color{1.0f, 1.0f, 1.0f, 1.0f};
    // The font step comes last because it reads standard_padding and replaces heights written
    // above; run earlier, its results would be overwritten.
    _set4(t->image_corner_radius, 0.0f, 0.0f, 2.0f, 2.0f);    if (font) theme_sync_font_metrics(t, font);
}

// Derives one row height from the font and the vertical standard padding, stores it in the
// controls that are one row high, and returns it. `t` must already hold its standard_padding. A
// null font is accepted and counts as a line of 16.
float theme_sync_font_metrics(UI_Theme* t, const UI_Font* font) {
    float L = font ? font->line_height : 0;
    // Falls back in steps when there is no usable line height: ascent plus descent, then 1.25
    // times the font size, then 16. The form `!(L > 0)` also catches NaN, which `L <= 0` would let
    // through.
    if (!(L > 0) && font) L = font->ascent + font->descent;
    if (!(L > 0)) L = font && font->size > 0 ? font->size * 1.25f : 16.0f;
    // With padding 3 + 3, a line of 19.6 gives round(25.6) = 26, while a line of 14 gives 20 and
    // is raised to the minimum of 22. Rounding keeps the height a whole number.
    const float row = std::max(std::round(t->standard_padding[0] + t->standard_padding[2] + L), 22.0f);
    // These heights, with the button's below, move together so that controls of different kinds
    // match in one row. A new control one row high has to be added here or it keeps its preset
    // height. tab_bar_height is not among them and stays as the preset set it.
    t->property_row_height = row;
    t->input_height = row;
    t->drag_height = row;
    t->slider_height = row;
    t->dropdown_height = row;
    t->color_row_height = row;
    t->section_header_height = row;
    t->selectable_height = row;
    t->menu_item_height = row;
    t->segmented_height = row;
    // All three pixel values take the row height, as the preset does with 22, so none is left
    // holding the old one.
    t->button_height = UI_Size{UI_Size_Kind::Pixels, row, row, row, 1};
    return row;
}

}  // namespace ui
