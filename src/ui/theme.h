/*
 * Keeps the look of the interface in one flat record, which the widgets read through the context
 * while they build their boxes. A widget copies the colours and lengths it needs into its box, and
 * many pick an idle, hovered or pressed variant from the signal they got for that box. A changed
 * theme therefore shows once the boxes are built again. The record has to be filled before the
 * first widget reads it, since many of its lengths have no initial value.
 */
#pragma once
// The theme: every colour and metric the interface draws with. Four built-in
// presets fill it; applying one rewrites the whole record and then derives the
// row heights from the font's metrics so that widgets always fit the font.
// A plain value without pointers: callers may copy it and restore it later.

#include <cstdint>

#include "common/enum_table.h"
#include "ui/types.h"

namespace ui {

// Only pointers to the font are passed here, so the declaration is enough and the font header
// stays out of this one.
struct UI_Font;

// Starts as all zeros, which is fully transparent. Several widgets read an all-zero colour
// argument as "use the theme's colour", so that value cannot be used to ask them for invisible
// text.
struct UI_Color {
    float r = 0, g = 0, b = 0, a = 0;
    bool operator==(const UI_Color&) const = default;
};

// The numbers index UI_THEME_PRESET_NAMES: OLED_Pure_Black is 2 and picks the third name. They
// must stay contiguous from 0, and a new member needs a new name and a higher
// UI_THEME_PRESET_COUNT; raising the count alone leaves a null name at the end.
#define LMK_UI_THEME_PRESET_MEMBERS(X) \
    X(Lumarek_Amber_Charcoal, 0)       \
    X(Slate_Pro, 1)                    \
    X(OLED_Pure_Black, 2)              \
    X(Classic_Violet, 3)
LMK_ENUM(UI_Theme_Preset, uint8_t, LMK_UI_THEME_PRESET_MEMBERS, "Unknown")
inline constexpr int UI_THEME_PRESET_COUNT = 4;

// Display names, indexed by preset.
inline constexpr const char* UI_THEME_PRESET_NAMES[UI_THEME_PRESET_COUNT] = {
    "Lumarek Amber/Charcoal", "Slate Pro", "OLED Pure Black", "Classic Violet"};

// Paddings are top, right, bottom, left; corner radii top-left, top-right,
// bottom-right, bottom-left. Lengths in points.
struct UI_Theme {
    // Global fields
    float property_row_height = 22;
    float standard_padding[4] = {3, 6, 3, 6};
    // Base palette
    UI_Color bg_0;
    UI_Color bg_1;
    UI_Color bg_2;
    UI_Color bg_3;
    UI_Color bg_4;
    UI_Color text;
    // Property labels and checkbox labels rest in this colour and switch to `text` when the value
    // is modified or the checkbox is hovered.
    UI_Color text_secondary;
    UI_Color text_muted;
    UI_Color accent;
    UI_Color accent_2;
    UI_Color accent_3;
    UI_Color accent_4;
    // Also outlines the segmented control, which has no border colour of its own.
    UI_Color border;
    UI_Color border_2;
    UI_Color focus_border;
    // Style fields
    float default_corner_radius;
    // Plain lengths from here on have no initialiser: `UI_Theme t;` leaves them indeterminate,
    // while `UI_Theme t{};` sets them to zero.
    float panel_corner_radius[4];
    float panel_border_width;
    float overlay_corner_radius[4];
    // Applies only when neither a next-box modifier nor the caller's argument sets the width.
    UI_Size button_width;
    UI_Size button_height;
    float button_padding[4];
    // Chosen by a negative radius argument; an argument of 0 is kept and gives square corners.
    float button_corner_radius;
    float button_border_width;
    UI_Color button_bg;
    UI_Color button_bg_hovered;
    // Shown while the button is pressed or dragged, which is tested before hovering and so wins
    // when both hold.
    UI_Color button_bg_pressed;
    UI_Color button_text;
    UI_Color button_border;
    UI_Color button_border_hovered;
    UI_Color button_border_pressed;
    float tab_bar_height;
    float tab_bar_gap;
    float tab_bar_padding[4];
    UI_Color tab_bar_bg;
    float tab_padding[4];
    float tab_gap;
    float tab_corner_radius[4];
    UI_Color tab_bg;
    UI_Color tab_bg_hovered;
    UI_Color tab_bg_active;
    UI_Color tab_border;
    UI_Color tab_border_hovered;
    UI_Color tab_border_active;
    float tab_border_width;
    UI_Color tab_text;
    UI_Color tab_text_hovered;
    UI_Color tab_text_active;
    float tab_close_size;
    float tab_close_corner_radius;
    UI_Color tab_close_bg;
    UI_Color tab_close_bg_hot;
    UI_Color tab_close_text;
    UI_Color tab_close_text_hot;
    float splitter_thickness;
    float split_ratio_min;
    float split_ratio_max;
    UI_Color splitter_color;
    UI_Color splitter_color_hovered;
    UI_Color splitter_color_active;
    float dock_crossing_grab_range;
    float scrollbar_hit_thickness;
    float scrollbar_thickness;
    float scrollbar_edge_inset;
    float scrollbar_margin_start;
    float scrollbar_margin_end;
    float scrollbar_min_thumb;
    float scrollbar_thumb_radius;
    float scrollbar_layout_thickness;
    UI_Color scrollbar_thumb;
    UI_Color scrollbar_thumb_hovered;
    UI_Color scrollbar_thumb_active;
    float scroll_area_padding[4];
    float scroll_area_gap;
    float scroll_step;
    float dock_drag_threshold;
    UI_Color drop_preview_fill;
    UI_Color drop_preview_border;
    float drop_preview_border_width;
    float drop_preview_corner_radius;
    UI_Color dock_drag_badge_bg;
    UI_Color dock_drag_badge_border;
    float dock_drag_badge_corner_radius;
    float dock_drag_badge_padding[4];
    float dock_tab_drag_threshold;
    float badge_padding[4];
    float badge_corner_radius;
    float badge_border_width;
    UI_Color badge_bg;
    UI_Color badge_text;
    UI_Color badge_border;
    // The check mark's font size is this less 2, so 16 gives a mark of 14; the value has to stay
    // above 2.
    float checkbox_size;
    float checkbox_corner_radius;
    float checkbox_border_width;
    float checkbox_gap;
    UI_Color checkbox_bg;
    UI_Color checkbox_bg_hovered;
    // Also fills an unchecked box while it is held down, ahead of the click that changes the
    // value.
    UI_Color checkbox_bg_checked;
    UI_Color checkbox_border;
    UI_Color checkbox_border_hovered;
    UI_Color checkbox_check;
    float segmented_height;
    float segmented_padding[4];
    float segmented_gap;
    // Rounds the control and the outer corners of its end segments: of three options the first
    // gets the two left corners, the middle none and the last the two right ones. A single option
    // gets all four.
    float segmented_corner_radius;
    float segmented_border_width;
    UI_Color segmented_bg;
    UI_Color segment_bg;
    UI_Color segment_bg_hovered;
    UI_Color segment_bg_selected;
    UI_Color segment_text;
    // Hovered segments use this text colour too, over their own background.
    UI_Color segment_text_selected;
    float slider_height;
    float slider_corner_radius;
    float slider_inset;
    UI_Color slider_fill;
    float drag_height;
    float drag_corner_radius;
    float drag_border_width;
    float drag_padding[4];
    UI_Color drag_bg;
    UI_Color drag_bg_hovered;
    UI_Color drag_bg_active;
    UI_Color drag_border;
    UI_Color drag_border_hovered;
    UI_Color drag_border_active;
    UI_Color drag_text;
    float vector_component_gap;
    float vector_row_gap;
    UI_Color axis_x;
    UI_Color axis_y;
    UI_Color axis_z;
    UI_Color axis_w;
    // Also fixes the height of a checkbox row, which passes it as both the minimum and the
    // maximum.
    float input_height;
    float input_corner_radius;
    float input_border_width;
    float input_padding[4];
    float input_label_gap;
    float caret_width;
    UI_Color input_bg;
    UI_Color input_bg_hovered;
    UI_Color input_bg_focused;
    UI_Color input_border;
    UI_Color input_border_hovered;
    UI_Color input_border_focused;
    UI_Color input_text_color;
    UI_Color input_placeholder;
    UI_Color input_selection;
    UI_Color input_caret;
    float section_header_height;
    float section_header_padding[4];
    float section_corner_radius;
    UI_Color section_bg;
    UI_Color section_header_hovered;
    UI_Color section_header_pressed;
    UI_Color section_border;
    // Reaches the arrow through label(), where all zeros would fall back to `text`.
    UI_Color section_arrow;
    UI_Color section_title;
    float selectable_height;
    float selectable_padding[4];
    float selectable_corner_radius;
    UI_Color selectable_bg_hovered;
    UI_Color selectable_bg_selected;
    UI_Color selectable_text;
    UI_Color selectable_text_selected;
    UI_Color popup_bg;
    UI_Color popup_border;
    float popup_corner_radius;
    float popup_padding[4];
    UI_Color popup_shadow;
    float popup_shadow_blur;
    float menu_item_height;
    float menu_item_padding[4];
    UI_Color menu_item_bg_hovered;
    UI_Color menu_item_text;
    UI_Color menu_shortcut_text;
    UI_Color menu_divider;
    float dropdown_height;
    float dropdown_corner_radius;
    UI_Color dropdown_bg;
    UI_Color dropdown_bg_hovered;
    UI_Color dropdown_border;
    UI_Color dropdown_arrow;
    float color_popup_width;
    float color_row_height;
    UI_Color tooltip_bg;
    UI_Color tooltip_border;
    float tooltip_corner_radius;
    float tooltip_padding[4];
    UI_Color tooltip_text;
    UI_Color modal_scrim;
    UI_Color modal_bg;
    UI_Color modal_border;
    UI_Color modal_title_bg;
    UI_Color modal_shadow;
    float modal_shadow_blur;
    UI_Color image_tint;
    // Copied bytewise into the box's corner radii, so the type, length and corner order must match
    // that array.
    float image_corner_radius[4];

    // Compares each field exactly, derived row heights included, so one preset synchronised with
    // two different fonts can compare unequal. New fields join the comparison by themselves.
    bool operator==(const UI_Theme&) const = default;
};

// Writes every field with the preset's values, then synchronises the row
// heights with `font` (when given).
void theme_apply_preset(UI_Theme* theme, const UI_Font* font, UI_Theme_Preset preset);

// Derives the row heights from the font's line height; returns the row height set.
float theme_sync_font_metrics(UI_Theme* theme, const UI_Font* font);

}  // namespace ui
