// Asset and viewport widgets through scripted frames: the progress bar, the
// orientation gizmo, the texture slot picker and its gallery.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"

using namespace ui;
using namespace ui_test;

namespace {

// Primitives of the last frame of one kind.
std::vector<UI_Prim_GPU> prims_of(const Harness& h, UI_Prim_Kind kind) {
    std::vector<UI_Prim_GPU> out;
    for (const UI_Prim_GPU& p : h.ctx.prims)
        if (p.kind == (uint8_t)kind) out.push_back(p);
    return out;
}

// ---------------------------------------------------------------------------
// Progress bar

TEST(ProgressBar, FractionFillAndText) {
    const struct {
        float fraction;
        const char* text;
        bool fill;
        float fill_share;
        const char* shown;
    } cases[] = {
        {NAN, "", false, 0, "0%"},
        {-2, "", false, 0, "0%"},
        {0.0005f, "", false, 0, "0%"},
        {0.125f, "", true, 0.125f, "13%"},  // 12.5 rounds away from zero
        {0.5f, "", true, 0.5f, "50%"},
        {3, "", true, 1, "100%"},
        {0.25f, "Rendering 4/16", true, 0.25f, "Rendering 4/16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fraction << " '" << c.text << "'");
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            progress_bar(ctx, c.fraction, c.text);
            box_end(ctx);
        });
        h.frames(2);
        const UI_Box* bar = h.box(c.text);
        ASSERT_NE(bar, nullptr);
        EXPECT_FLOAT_EQ(bar->rect[3], 22);
        const UI_Box* fill_box = h.box("###Fill");
        EXPECT_EQ(fill_box != nullptr, c.fill);
        if (fill_box && c.fill) EXPECT_NEAR(fill_box->rect[2], c.fill_share * (bar->rect[2] - 2), 0.01f);
        const UI_Box* text = h.box("###OverlayLabel");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text, c.shown);
        // Centred over the bar.
        EXPECT_NEAR(text->rect[0] + text->rect[2] / 2, bar->rect[0] + bar->rect[2] / 2, 0.6f);
    }
}

// ---------------------------------------------------------------------------
// Gizmo

TEST(Gizmo, IdentityRotationAxesAndOrder) {
    const float centre[2] = {100, 50};
    Gizmo_Axis_Entry e[6];
    gizmo_axis_entries(View_Rotation{}, centre, e);
    auto find = [&](int axis) -> const Gizmo_Axis_Entry& {
        for (const auto& a : e)
            if (a.axis == axis) return a;
        return e[0];
    };
    EXPECT_NEAR(find(0).end[0], 100 + 25.84f, 1e-4f);  // +X to the right
    EXPECT_NEAR(find(0).end[1], 50, 1e-4f);
    EXPECT_NEAR(find(1).end[1], 50 - 25.84f, 1e-4f);  // +Y up
    EXPECT_NEAR(find(1).end[0], 100, 1e-4f);
    EXPECT_NEAR(find(3).end[0], 100 - 25.84f, 1e-4f);
    // +Z faces the viewer: nearest, drawn last; -Z farthest, drawn first;
    // equal depths keep the axis order.
    const int order[6] = {5, 0, 1, 3, 4, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e[i].axis, order[i]) << i;
}

TEST(Gizmo, ReadsTheViewMatrixRowsAndColumns) {
    // A view that turns the world 90 degrees about Y: world +X goes into the
    // screen (away from the viewer) and world +Z to the right.
    View_Rotation R;
    const float m[3][3] = {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}};
    std::memcpy(R.m, m, sizeof m);
    const float centre[2] = {0, 0};
    Gizmo_Axis_Entry e[6];
    gizmo_axis_entries(R, centre, e);
    EXPECT_EQ(e[0].axis, 0);  // +X farthest
    EXPECT_EQ(e[5].axis, 3);  // -X nearest
    for (const auto& a : e)
        if (a.axis == 2) EXPECT_NEAR(a.end[0], 25.84f, 1e-4f);

    // The column-major 4 x 4 form gives the same rows.
    float cm[4][4] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cm[c][r] = m[r][c];
    const View_Rotation back = view_rotation_from_column_major(cm);
    EXPECT_EQ(std::memcmp(back.m, m, sizeof m), 0);
}

TEST(Gizmo, BoxPlacedInTheCornerAndPressedAxisReturned) {
    const float panel[4] = {40, 30, 600, 400};
    std::vector<int> results;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        // A padded parent: the gizmo still lands at window coordinates.
        column_begin(ctx, "viewport", fill(), fill(), 0, 0, 0, 0, 12, 12, 12, 12);
        results.push_back(viewport_gizmo_axes(ctx, panel, View_Rotation{}).axis);
        box_end(ctx);
        box_end(ctx);
    });
    h.frames(2);
    const Rect r = h.rect("##ViewportGizmoAxes");
    EXPECT_FLOAT_EQ(r.x, 40 + 600 - 80);
    EXPECT_FLOAT_EQ(r.y, 30 + 72);
    EXPECT_FLOAT_EQ(r.w, 68);
    EXPECT_EQ(h.box("##ViewportGizmoAxes")->z_layer, Z_Layer::Viewport_HUD);
    const float cx = r.x + 34, cy = r.y + 34;

    const struct {
        float x, y;
        int axis;
    } presses[] = {{cx + 25.84f, cy, 0}, {cx, cy - 25.84f, 1}, {cx - 25.84f, cy, 3}, {cx + 12, cy + 12, -1}};
    for (const auto& p : presses) {
        SCOPED_TRACE(p.axis);
        h.move(p.x, p.y);
        results.clear();
        h.press();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], p.axis);
        h.release();
    }
    // Hovering an end lightens its disc: the disc fill differs from the axis colour.
    h.move(cx + 25.84f, cy);
    h.frame();
    bool lit = false;
    for (const UI_Prim_GPU& q : prims_of(h, UI_Prim_Kind::Rect_Box))
        if (q.size[0] == 14 && q.color0[0] == 255 && q.color0[1] == 115 && q.color0[2] == 115) lit = true;
    EXPECT_TRUE(lit);
}

TEST(Gizmo, SmallPanelBuildsNothing) {
    const float panels[2][4] = {{0, 0, 80, 400}, {0, 0, 400, 120}};
    for (const auto& panel : panels) {
        int axis = 7;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            axis = viewport_gizmo_axes(ctx, panel, View_Rotation{}).axis;
            box_end(ctx);
        });
        h.frame();
        EXPECT_EQ(axis, -1);
        EXPECT_EQ(h.box("##ViewportGizmoAxes"), nullptr);
    }
}

}  // namespace
