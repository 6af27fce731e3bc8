/*
 * Builds a fixed, crowded interface frame from boxes at hard-coded positions, with no state kept
 * between calls. The small helpers open a floating box of exact size, and build() calls them from
 * the top bar down to the popup inside one root box. Pushed z layers apply to the boxes opened
 * before the matching pop, so pushes and pops must stay paired, as must box begins and ends. The
 * node cards record their pin box indices first, and the wires then refer to those indices.
 */
#pragma once
// A full 1280 x 720 interface frame built through the box tree: a top bar,
// two property panels (about 120 text rows), a 900 x 600 viewport image, a
// status strip, a node canvas with a grid, 12 cards and 30 wires, and a popup
// with a shadow. Shared by the raster benchmark and the screen-grab test.

#include <cstdio>
#include <cstring>

#include "ui/core.h"
#include "ui/painter.h"

namespace interface_frame {

inline constexpr float WIDTH = 1280, HEIGHT = 720;
inline constexpr float VIEWPORT[4] = {190, 28, 900, 600};
// Lies wholly inside the viewport, x 240 to 460 and y 110 to 286, so the popup overlaps the image.
inline constexpr float POPUP[4] = {240, 110, 220, 176};
// Spans x 560 to 1260 and y 360 to 700, overlapping the viewport, the status strip and the right
// panel.
inline constexpr float CANVAS[4] = {560, 360, 700, 340};

inline void _rgba(float out[4], float r, float g, float b, float a = 1) { out[0] = r, out[1] = g, out[2] = b, out[3] = a; }

// A floating box at (x, y) (relative to the parent's content origin).
inline uint32_t _box(ui::UI_Context* ctx, const char* label, float x, float y, float w, float h, uint32_t flags) {
    // The box is left open: the caller must call box_end, and boxes opened before that become its
    // children.
    uint32_t i = ui::box_begin(ctx, label, flags | ui::Floating);
    ui::UI_Box& b = ctx->boxes[i];
    b.fixed_pos[0] = x, b.fixed_pos[1] = y;
    b.size[0] = ui::UI_Size{ui::UI_Size_Kind::Pixels, w, w, w, 1};
    b.size[1] = ui::UI_Size{ui::UI_Size_Kind::Pixels, h, h, h, 1};
    return i;
}

inline uint32_t _text(ui::UI_Context* ctx, const char* label, float x, float y, float w, float h, const char* text,
                      uint32_t flags = 0) {
    // Opened and closed here, so a text box has no children and the caller must not end it again.
    uint32_t i = _box(ctx, label, x, y, w, h, flags | ui::Draw_Text);
    ui::box_set_text(ctx, i, text);
    ui::box_end(ctx);
    return i;
}

// Rows are 22 apart starting at y 34, so with 30 rows the last spans 672 to 692, inside the 720
// high frame.
inline void _panel_rows(ui::UI_Context* ctx, const char* prefix, float x0, int rows) {
    static const char* names[] = {"Base Color", "Roughness", "Metalness", "Specular", "IOR", "Coat", "Sheen",
                                  "Emission", "Opacity", "Thin Walled", "Subsurface", "Anisotropy"};
    char label[64], value[64];
    for (int r = 0; r < rows; ++r) {
        const float y = 34 + (float)r * 22;
        // The prefix and row number keep labels distinct between the two panels, as in "L##name0"
        // and "R##name0".
        std::snprintf(label, sizeof label, "%s##name%d", prefix, r);
        // Twelve names repeat down the panel: row 12 shows "Base Color" again.
        _text(ctx, label, x0 + 6, y, 84, 20, names[r % 12]);
        std::snprintf(label, sizeof label, "%s##value%d", prefix, r);
        // Gives the rows different digits to draw: row 2 shows 0.260.
        std::snprintf(value, sizeof value, "%.3f", 0.125 * r + 0.01);
        uint32_t v = _box(ctx, label, x0 + 92, y, 92, 20, ui::Draw_Background | ui::Draw_Border | ui::Draw_Text | ui::Clickable);
        ui::UI_Box& b = ctx->boxes[v];
        _rgba(b.bg_color, 0.16f, 0.17f, 0.2f);
        _rgba(b.border_color, 0.28f, 0.3f, 0.35f);
        b.border_width = 1;
        for (float& c : b.corner_radius) c = 4;
        ui::box_set_text(ctx, v, value);
        ui::box_end(ctx);
    }
}

// Builds one frame; `viewport_slot` is the bindless slot of the viewport image.
inline void build(ui::UI_Context* ctx, uint32_t viewport_slot) {
    // Stays open until the last box_end in this function, so everything below is nested in it.
    uint32_t root = ui::box_begin(ctx, "root", ui::Draw_Background);
    ui::UI_Box& rb = ctx->boxes[root];
    rb.size[0] = ui::UI_Size{ui::UI_Size_Kind::Pixels, WIDTH, WIDTH, WIDTH, 1};
    rb.size[1] = ui::UI_Size{ui::UI_Size_Kind::Pixels, HEIGHT, HEIGHT, HEIGHT, 1};
    _rgba(rb.bg_color, 0.055f, 0.055f, 0.06f);

    // Left open while the menu entries are added, so their positions are relative to the bar.
    uint32_t top = _box(ctx, "topbar", 0, 0, WIDTH, 28, ui::Draw_Background);
    _rgba(ctx->boxes[top].bg_color, 0.09f, 0.09f, 0.1f);
    const char* menus[] = {"File", "Edit", "View", "Render", "Window", "Help"};
    char label[64];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(label, sizeof label, "menu##%d", i);
        _text(ctx, label, 8 + 64.0f * i, 4, 60, 20, menus[i]);
    }
    ui::box_end(ctx);

    for (int side = 0; side < 2; ++side) {
        // The right panel starts at 190 + 900 = 1090 and its width of 190 reaches 1280 exactly.
        const float x = side == 0 ? 0 : VIEWPORT[0] + VIEWPORT[2];
        uint32_t p = _box(ctx, side == 0 ? "left panel" : "right panel", x, 28, 190, HEIGHT - 28,
                          ui::Draw_Background | ui::Draw_Border);
        _rgba(ctx->boxes[p].bg_color, 0.11f, 0.11f, 0.13f);
        _rgba(ctx->boxes[p].border_color, 0.2f, 0.2f, 0.24f);
        ctx->boxes[p].border_width = 1;
        // Closed before its rows are added: they are siblings of the panel, placed in root
        // coordinates, which is why _panel_rows takes x.
        ui::box_end(ctx);
        _panel_rows(ctx, side == 0 ? "L" : "R", x, 30);
    }

    uint32_t vp = _box(ctx, "viewport", VIEWPORT[0], VIEWPORT[1], VIEWPORT[2], VIEWPORT[3], ui::Draw_Image);
    ctx->boxes[vp].texture_index = viewport_slot;
    ctx->boxes[vp].z_layer = ui::Z_Layer::Viewport_Canvas;
    ui::box_end(ctx);
    // Puts the two overlay texts on a different layer from the image they sit over.
    ui::push_z_layer(ctx, ui::Z_Layer::Viewport_HUD);
    _text(ctx, "hud0", VIEWPORT[0] + 8, VIEWPORT[1] + 6, 300, 18, "Samples 128 / 1024");
    _text(ctx, "hud1", VIEWPORT[0] + 8, VIEWPORT[1] + 24, 300, 18, "1280 x 720  Spectral  64 bounces");
    ui::pop_z_layer(ctx);

    // Starts at y 28 + 600 = 628 and fills the remaining 92 down to the bottom edge.
    uint32_t status = _box(ctx, "status", VIEWPORT[0], VIEWPORT[1] + VIEWPORT[3], VIEWPORT[2], HEIGHT - 628,
                           ui::Draw_Background);
    _rgba(ctx->boxes[status].bg_color, 0.09f, 0.09f, 0.1f);
    ui::box_end(ctx);
    for (int i = 0; i < 3; ++i) {
        std::snprintf(label, sizeof label, "status##%d", i);
        _text(ctx, label, VIEWPORT[0] + 8, 634 + 24.0f * i, 400, 20, "Frame 0042  Render 12.5 ms  Denoise on");
    }

    // Node canvas: a grid, 12 cards with pins, 30 wires.
    ui::push_z_layer(ctx, ui::Z_Layer::Node_Canvas_Grid);
    // Closed before the cards, so these are not its children; the wires name it explicitly as
    // their clip box.
    uint32_t canvas = _box(ctx, "canvas", CANVAS[0], CANVAS[1], CANVAS[2], CANVAS[3], ui::Draw_Canvas_Grid | ui::Clip_Content);
    ctx->boxes[canvas].scroll[0] = 12, ctx->boxes[canvas].scroll[1] = 8;
    ctx->boxes[canvas].corner_radius[0] = 24;
    ui::box_end(ctx);
    ui::pop_z_layer(ctx);
    ui::push_z_layer(ctx, ui::Z_Layer::Node_Cards);
    // Two entries per card: the even index is the left pin, the odd one the right.
    uint32_t pins[24];
    for (int c = 0; c < 12; ++c) {
        // Four columns by three rows: card 5 is in column 1, row 1, at x 748, y 484. Card 11 ends
        // at x 1228, y 668, still inside the canvas.
        const float x = CANVAS[0] + 16 + 172.0f * (c % 4), y = CANVAS[1] + 16 + 108.0f * (c / 4);
        std::snprintf(label, sizeof label, "card##%d", c);
        uint32_t card = _box(ctx, label, x, y, 136, 76, ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
        ui::UI_Box& b = ctx->boxes[card];
        _rgba(b.bg_color, 0.18f, 0.19f, 0.22f);
        _rgba(b.border_color, 0.32f, 0.34f, 0.4f);
        _rgba(b.shadow_color, 0, 0, 0, 0.5f);
        b.shadow_offset[1] = 2;
        b.border_width = 1;
        for (float& r : b.corner_radius) r = 6;
        ui::box_end(ctx);
        std::snprintf(label, sizeof label, "card title##%d", c);
        _text(ctx, label, x + 8, y + 4, 120, 20, "Standard Surface");
        std::snprintf(label, sizeof label, "card row##%d", c);
        _text(ctx, label, x + 8, y + 30, 120, 20, "Base Color");
        for (int s = 0; s < 2; ++s) {
            std::snprintf(label, sizeof label, "pin##%d_%d", c, s);
            // The pin is 10 wide, so the -5 centres it on the card's left edge for s = 0 and on
            // its right edge for s = 1.
            pins[c * 2 + s] = _box(ctx, label, x - 5 + 136.0f * s, y + 34, 10, 10, ui::Draw_Diamond_Pin);
            _rgba(ctx->boxes[pins[c * 2 + s]].bg_color, 0.85f, 0.75f, 0.3f);
            ui::box_end(ctx);
        }
    }
    ui::pop_z_layer(ctx);
    for (int w = 0; w < 30; ++w) {
        ui::UI_Link l;
        // Wires run from a right pin to a left pin: wire 1 joins card 7 (pins[15]) to card 8
        // (pins[16]). The multipliers share no factor with 12, so twelve wires in a row start at
        // twelve different cards, and wire 12 repeats the ends of wire 0. No wire links a card to
        // itself, since 2w + 9 is odd and so not a multiple of 12.
        l.start_box = pins[((w * 7) % 12) * 2 + 1];
        l.end_box = pins[((w * 5 + 3) % 12) * 2];
        l.clip_box = canvas;
        _rgba(l.start_color, 0.9f, 0.7f, 0.2f);
        _rgba(l.end_color, 0.3f, 0.6f, 0.95f);
        // Wires 0, 5, 10, 15, 20 and 25 get a dash period; the other 24 have zero.
        l.dash_period = (w % 5 == 0) ? 6.0f : 0.0f;
        ui::draw_bezier_link(ctx, l);
    }

    // A popup menu with a shadow.
    ui::push_z_layer(ctx, ui::Z_Layer::Popup_Level_0);
    // Opened after its layer is pushed; the items are added before the pop, so they share that
    // layer.
    uint32_t popup = _box(ctx, "popup", POPUP[0], POPUP[1], POPUP[2], POPUP[3],
                          ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
    ui::UI_Box& pb = ctx->boxes[popup];
    _rgba(pb.bg_color, 0.14f, 0.15f, 0.17f);
    _rgba(pb.border_color, 0.3f, 0.32f, 0.38f);
    _rgba(pb.shadow_color, 0, 0, 0, 0.6f);
    pb.shadow_blur = 12, pb.shadow_offset[1] = 4, pb.border_width = 1;
    for (float& r : pb.corner_radius) r = 6;
    ui::box_end(ctx);
    const char* items[] = {"Copy", "Paste", "Duplicate", "Delete", "Group Selection", "Frame All"};
    for (int i = 0; i < 6; ++i) {
        std::snprintf(label, sizeof label, "item##%d", i);
        // The last item spans y 253 to 277, inside the popup's bottom edge at 286.
        _text(ctx, label, POPUP[0] + 10, POPUP[1] + 8 + 27.0f * i, 200, 24, items[i]);
    }
    ui::pop_z_layer(ctx);
    // Closes the root box.
    ui::box_end(ctx);
}

}  // namespace interface_frame
