// Widgets as a user sees them: a panel with every widget and its popups, and
// the colour picker in both canvas shapes, drawn by the painter in a real X11
// window and grabbed from the server. Each grab is also kept as a PNG next to
// the test binary (xvfb_*.png) for a look.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"
#include "ui/widgets.h"
#include "ui/widgets_color.h"
#include "ui/widgets_numeric.h"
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

int distinct_colours(const Screen_Grab& g) {
    std::vector<bool> seen(1 << 15);
    int distinct = 0;
    for (size_t i = 0; i < g.rgb.size(); i += 3) {
        const int key = (g.rgb[i] >> 3) << 10 | (g.rgb[i + 1] >> 3) << 5 | g.rgb[i + 2] >> 3;
        if (!seen[key]) seen[key] = true, ++distinct;
    }
    return distinct;
}

// Pixels of the rect (inset by `inset`) brighter than `level` in every channel (text ink).
int ink(const Screen_Grab& g, const Rect& r, int level = 150, float inset = 1) {
    int n = 0;
    for (float y = r.y + inset; y < r.y + r.h - inset; ++y)
        for (float x = r.x + inset; x < r.x + r.w - inset; ++x) {
            const Pixel p = at(g, x, y);
            n += p.r > level && p.g > level && p.b > level;
        }
    return n;
}

// Share of the rect's pixels (inset by `inset`) within 3 of the colour.
float share_of(const Screen_Grab& g, const Rect& r, const UI_Color& c, float inset) {
    int hit = 0, all = 0;
    for (float y = r.y + inset; y < r.y + r.h - inset; ++y)
        for (float x = r.x + inset; x < r.x + r.w - inset; ++x) {
            const Pixel p = at(g, x, y);
            hit += std::abs(p.r - (int)(c.r * 255 + 0.5f)) <= 3 && std::abs(p.g - (int)(c.g * 255 + 0.5f)) <= 3 &&
                   std::abs(p.b - (int)(c.b * 255 + 0.5f)) <= 3;
            ++all;
        }
    return all ? (float)hit / (float)all : 0;
}

// Inside a popup's rect (inset by 3): how many pixels of the grab without the
// popup show panel content (far from the panel background), and how many of
// those are unchanged in the grab with the popup (the panel drawn over it).
struct Through {
    int content = 0, leaked = 0;
};
Through shows_through(const Screen_Grab& without, const Screen_Grab& with, const Rect& r) {
    Through t;
    const int bg[3] = {(int)(PANEL_BG[0] * 255 + 0.5f), (int)(PANEL_BG[1] * 255 + 0.5f), (int)(PANEL_BG[2] * 255 + 0.5f)};
    for (float y = r.y + 3; y < r.y + r.h - 3; ++y)
        for (float x = r.x + 3; x < r.x + r.w - 3; ++x) {
            const Pixel a = at(without, x, y), b = at(with, x, y);
            if (std::abs(a.r - bg[0]) + std::abs(a.g - bg[1]) + std::abs(a.b - bg[2]) <= 40) continue;
            ++t.content;
            t.leaked += std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
        }
    return t;
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.w > 0 && b.w > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The outer box of the top popup of the last frame.
Rect top_popup_rect(const Harness& h) {
    Rect r;
    int best = -1;
    for (const UI_Box& b : h.ctx.boxes) {
        const int layer = (int)b.z_layer;
        if (layer < (int)Z_Layer::Popup_Level_0 || layer > (int)Z_Layer::Popup_Level_3) continue;
        if (!(b.flags & Blocks_Input) || !(b.flags & Draw_Shadow) || layer <= best) continue;
        best = layer;
        r = Rect{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
    }
    return r;
}

void keep_png(const Screen_Grab& g, const std::string& name) {
    EXPECT_TRUE(write_screen_grab_png(g, name)) << name;
}

const std::string_view SPACES[12] = {"Linear", "sRGB",   "ACEScg", "Rec.2020", "Display P3", "Raw",
                                     "Log C",  "S-Log3", "V-Log",  "Filmic",   "AgX",        "Neutral"};

// A settings panel holding every widget, a bar menu at the top and a colour
// space dropdown right below it, so both popups drop over the widgets.
struct Panel {
    bool shadows = true, reset = false;
    int segment = 1, space = 2;
    std::string name = "Key Light", search = "lamp";
    float intensity = 1.25f, exposure = 0.4f;
    float tint[4] = {0.9f, 0.55f, 0.2f, 1};
    const std::string_view shapes[3] = {"Sphere", "Disk", "Rect"};

    void build(UI_Context* ctx) {
        const uint32_t root = root_begin(ctx, 4);
        ctx->boxes[root].flags |= Draw_Background;
        for (int k = 0; k < 3; ++k) ctx->boxes[root].bg_color[k] = PANEL_BG[k];
        ctx->boxes[root].bg_color[3] = 1;
        row_begin(ctx, "bar", fill(), fit());
        if (menu_begin(ctx, "File")) {
            menu_item(ctx, "Open", "Ctrl+O");
            menu_item(ctx, "Save", "Ctrl+S");
            menu_item(ctx, "Auto Save", {}, true);
            menu_item(ctx, "Export", {}, false, true);
            box_end(ctx);
        }
        if (menu_begin(ctx, "Edit")) {
            menu_item(ctx, "Undo", "Ctrl+Z");
            box_end(ctx);
        }
        box_end(ctx);
        dropdown(ctx, "Space", SPACES, 12, &space, px(220));
        if (collapsing_section_begin(ctx, "Light")) {
            property_row_begin(ctx, "Shadows", true, &reset, 0);
            checkbox(ctx, "Cast shadows", &shadows);
            property_row_end(ctx);
            input_text(ctx, "Name", &name, 32, {}, 0, px(240));
            search_bar(ctx, "Find", &search, 32, "Search", px(240));
            segmented_control(ctx, "Shape", shapes, 3, &segment, px(240));
            drag_float(ctx, "Intensity", &intensity);
            slider_float(ctx, "Exposure", &exposure, "%.2f", px(240), false, -4, 6);
            color_button(ctx, "Tint", tint);
            selectable(ctx, "Selected row", true);
            label(ctx, "A plain label");
            badge(ctx, "NEW");
            ui::button(ctx, "Apply");
            collapsing_section_end(ctx);
        }
        box_end(ctx);
    }
};

// A grab of the panel after `script` ran (between the first and second frame).
struct Panel_Shot {
    Screen_Grab grab;
    Rect popup, open_row, space, name, apply, field, section;
    bool linear_listed = true;
};

Panel_Shot shoot_panel(const std::function<void(Harness&)>& script) {
    Panel panel;
    Panel_Shot shot;
    Xvfb_Options opt;
    opt.between_frames = [&](Harness& h, int frame) {
        if (frame == 0) script(h);
        shot.popup = top_popup_rect(h);
        shot.open_row = h.rect("Open");
        shot.space = h.rect("Space");
        shot.name = h.rect("Name");
        shot.apply = h.rect("Apply");
        shot.field = h.rect("InputField");
        shot.section = h.rect("Light");
        shot.linear_listed = h.box("Linear") != nullptr;
    };
    shot.grab = run_frames_on_xvfb([&](UI_Context* ctx) { panel.build(ctx); }, 3, 640, 480, opt);
    return shot;
}

TEST(XvfbWidgets, PanelWithOpenMenuAndSearchedDropdown) {
    const UI_Color popup_bg = [] {
        Harness h;
        return h.ctx.theme.popup_bg;
    }();

    // The panel alone: the section title shows where the popups will drop.
    Panel_Shot closed = shoot_panel([](Harness&) {});
    if (closed.grab.skipped) GTEST_SKIP() << closed.grab.message;
    ASSERT_TRUE(closed.grab.ok) << closed.grab.message;
    keep_png(closed.grab, "xvfb_widgets_closed.png");
    EXPECT_EQ(closed.popup.w, 0);
    EXPECT_GT(ink(closed.grab, closed.section), 10);

    // A bar menu open over the panel, hiding the section title.
    Panel_Shot menu = shoot_panel([](Harness& h) { h.click_label("File"); });
    ASSERT_TRUE(menu.grab.ok) << menu.grab.message;
    keep_png(menu.grab, "xvfb_widgets_menu.png");
    EXPECT_GT(distinct_colours(menu.grab), 40);
    ASSERT_GT(menu.popup.w, 0) << "no menu open";
    EXPECT_TRUE(overlaps(menu.popup, menu.space)) << "the menu should drop over the dropdown";
    // Inside the menu: its own background (not the widgets under it) and the items' text.
    EXPECT_GT(share_of(menu.grab, menu.popup, popup_bg, 3), 0.6f);
    const Through menu_through = shows_through(closed.grab, menu.grab, menu.popup);
    EXPECT_GT(menu_through.content, 100);
    EXPECT_LT(menu_through.leaked, menu_through.content / 10) << "the panel shows through the menu";
    EXPECT_GT(ink(menu.grab, menu.open_row), 15);
    // Outside any popup the panel shows: its background at the bottom right, text in the widgets.
    const Pixel bg = at(menu.grab, 630, 470);
    EXPECT_NEAR(bg.r, PANEL_BG[0] * 255, 2);
    EXPECT_NEAR(bg.b, PANEL_BG[2] * 255, 2);
    EXPECT_GT(ink(menu.grab, menu.apply), 10);

    // The dropdown open with "log" typed in its search field.
    Panel_Shot drop = shoot_panel([](Harness& h) {
        h.click_label("Space");
        Rect field = h.rect("InputField");
        h.click(field.cx(), field.cy());
        h.type("log");
    });
    ASSERT_TRUE(drop.grab.ok) << drop.grab.message;
    keep_png(drop.grab, "xvfb_widgets_dropdown.png");
    EXPECT_GT(distinct_colours(drop.grab), 40);
    ASSERT_GT(drop.popup.w, 0) << "no dropdown list open";
    EXPECT_FALSE(drop.linear_listed) << "the search should filter the list";
    EXPECT_TRUE(overlaps(drop.popup, drop.name)) << "the list should drop over the widgets below";
    EXPECT_GE(drop.popup.y, drop.space.y + drop.space.h - 1);
    EXPECT_GT(share_of(drop.grab, drop.popup, popup_bg, 3), 0.4f);
    const Through drop_through = shows_through(closed.grab, drop.grab, drop.popup);
    EXPECT_GT(drop_through.content, 100);
    EXPECT_LT(drop_through.leaked, drop_through.content / 10) << "the panel shows through the list";
    EXPECT_GT(ink(drop.grab, drop.field), 10) << "the typed search should show";
}

// The picker in box and in wheel shape on a colour of hue 200, saturation
// 0.6, value 0.7 (markers away from the probed corners).
TEST(XvfbWidgets, ColorPickerBoxAndWheel) {
    for (const bool wheel : {false, true}) {
        SCOPED_TRACE(wheel ? "wheel" : "box");
        float colour[4] = {0.28f, 0.56f, 0.7f, 1};
        Rect canvas, bar;
        Xvfb_Options opt;
        opt.between_frames = [&](Harness& h, int) {
            canvas = h.rect("##SVBox");
            bar = h.rect("##HueRow");
        };
        const Screen_Grab g = run_frames_on_xvfb(
            [&](UI_Context* ctx) {
                const uint32_t root = column_begin(ctx, "root", px(320), fill(), 0, 0, 0, 0, 8, 8, 8, 8);
                ctx->boxes[root].flags |= Draw_Background;
                for (int k = 0; k < 3; ++k) ctx->boxes[root].bg_color[k] = PANEL_BG[k];
                ctx->boxes[root].bg_color[3] = 1;
                color_picker_state(ctx, color_picker_key(ctx, "Key Light"))->use_wheel = wheel;
                color_picker(ctx, "Key Light", colour);
                box_end(ctx);
            },
            3, 320, 480, opt);
        if (g.skipped) GTEST_SKIP() << g.message;
        ASSERT_TRUE(g.ok) << g.message;
        keep_png(g, wheel ? "xvfb_picker_wheel.png" : "xvfb_picker_box.png");
        EXPECT_GT(distinct_colours(g), 100);
        ASSERT_GT(canvas.w, 40);
        ASSERT_GT(bar.h, 40);
        if (!wheel) {
            // The hue bar starts at red; the SV box is white at the top left,
            // the hue itself at the top right and black along the bottom.
            const Pixel red = at(g, bar.cx(), bar.y + 2);  // hue about 7 degrees
            EXPECT_GT(red.r, 230);
            EXPECT_LT(red.g, 40);
            EXPECT_LT(red.b, 30);
            const Pixel white = at(g, canvas.x + 3, canvas.y + 3);
            EXPECT_GT(white.r, 230);
            EXPECT_GT(white.g, 230);
            EXPECT_GT(white.b, 230);
            const Pixel hue = at(g, canvas.x + canvas.w - 4, canvas.y + 3);  // hue 200: (0, 0.67, 1)
            EXPECT_LT(hue.r, 30);
            EXPECT_NEAR(hue.g, 170, 25);
            EXPECT_GT(hue.b, 230);
            for (const float x : {canvas.x + 3, canvas.x + canvas.w - 4}) {
                const Pixel black = at(g, x, canvas.y + canvas.h - 4);
                EXPECT_LT(black.r + black.g + black.b, 30) << x;
            }
        } else {
            // The wheel: hue 0 (red) to the right of the centre, 180 (cyan) to
            // the left, grey at the centre; the value bar ends black.
            const float r = std::min(canvas.w, canvas.h) * 0.5f - 2;
            // drawn at the colour's value: 0.7 x (1, 0.2, 0.2) at saturation 0.8
            const Pixel right = at(g, canvas.cx() + 0.8f * r, canvas.cy());
            EXPECT_NEAR(right.r, 178, 20);
            EXPECT_NEAR(right.g, 36, 20);
            EXPECT_NEAR(right.b, 36, 20);
            const Pixel left = at(g, canvas.cx() - 0.8f * r, canvas.cy() + 0.2f * r);
            EXPECT_GT(left.g, left.r + 60);
            EXPECT_GT(left.b, left.r + 60);
            const Pixel centre = at(g, canvas.cx(), canvas.cy());
            EXPECT_NEAR(centre.r, centre.g, 12);
            EXPECT_NEAR(centre.g, centre.b, 12);
            const Pixel bottom = at(g, bar.cx(), bar.y + bar.h - 4);
            EXPECT_LT(bottom.r + bottom.g + bottom.b, 30);
        }
    }
}

}  // namespace
