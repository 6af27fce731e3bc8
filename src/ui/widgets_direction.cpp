// The direction ball: a disc that shows and edits a unit direction, seen from
// the front (+X right, +Y up, +Z towards the viewer), with readouts of its
// azimuth and elevation. Drawn by a custom-draw procedure through the painter.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "maths/maths.h"
#include "ui/painter.h"
#include "ui/ui_internal.h"
#include "ui/property_inspector.h"
#include "ui/widgets.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

static constexpr float BALL_RADIUS = 24.0f;
// At this rate 40 pixels of drag turn the direction by one radian, about 57 degrees.
static constexpr float BALL_SPEED = 0.025f;  // radians per pixel of drag
static constexpr float RAD_TO_DEG = 57.29578f;

using V3 = maths::Vec3;

// Turns the direction about a single axis, chosen by the larger of |dx| and |dy|, with a tie going
// to yaw. The axis number in the result picks the guide line in _direction_ball_custom_draw: 2 for
// yaw, 1 or 3 for a tilt through X or Z. With speed 0.025, (0, 0, 1) and dy = -10 give b = 0.25,
// so the direction becomes about (0, 0.247, 0.969) with axis 3.
Constrained_Direction constrain_direction_to_cardinal_axis(const float direction[3], float dx, float dy, float speed) {
    V3 d = maths::normalize(V3{direction[0], direction[1], direction[2]});
    if (maths::dot(d, d) < 1e-6f) d = {0, 1, 0};
    const float h = std::sqrt(std::max(1 - d.y * d.y, 0.0f));
    Constrained_Direction out;
    V3 r;
    if (std::fabs(dx) >= std::fabs(dy)) {
        // Yaw about Y, keeping the elevation; a pole leaves towards +Z.
        const float a = dx * speed;
        float x = d.x, z = d.z;
        // Near a pole x and z are too small to give a heading, so one is made up along +Z. At
        // exactly (0, 1, 0) h is 0 and z becomes 1, which puts the normalised result at 45 degrees
        // of elevation.
        if (x * x + z * z < 1e-6f) x = 0, z = h > 1e-4f ? h : 1.0f;
        r = maths::normalize(V3{x * std::cos(a) + z * std::sin(a), d.y, z * std::cos(a) - x * std::sin(a)});
        out.axis = 2;
    } else {
        // Tilt within the vertical plane through X or Z, whichever is closer.
        const float b = -dy * speed;
        if (std::fabs(d.x) >= std::fabs(d.z)) {
            // h is the horizontal length that d.y leaves on the unit sphere. Giving it the sign of
            // d.x puts the whole horizontal part on X, so (x0, d.y) is still a unit pair and the
            // smaller Z part is dropped.
            const float x0 = d.x >= 0 ? h : -h;
            r = maths::normalize(V3{x0 * std::cos(b) - d.y * std::sin(b), d.y * std::cos(b) + x0 * std::sin(b), 0});
            out.axis = 1;
        } else {
            const float z0 = d.z >= 0 ? h : -h;
            r = maths::normalize(V3{0, d.y * std::cos(b) + z0 * std::sin(b), z0 * std::cos(b) - d.y * std::sin(b)});
            out.axis = 3;
        }
    }
    out.direction[0] = r.x, out.direction[1] = r.y, out.direction[2] = r.z;
    return out;
}

// The alpha argument replaces c.a, so one theme colour can serve both as a solid line and as a
// faint one.
static uint32_t _rgba8(const UI_Color& c, float alpha) {
    uint8_t q[4];
    const float v[4] = {c.r, c.g, c.b, alpha};
    quantize_color(v, q);
    return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
}
static constexpr uint32_t _rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r << 24 | g << 16 | b << 8 | a; }

// A round Rect_Box written straight into the painter's primitives (the glow
// and the tip dot need both a fill and a border colour with their own alpha).
static void _put_round_prim(Painter* p, float cx, float cy, float size, const uint8_t fill[4], const uint8_t border[4],
                            uint8_t stroke_quarter) {
    const float x = cx - size * 0.5f, y = cy - size * 0.5f;
    if (!p->prims || !p->count || *p->count >= p->capacity) return;
    // Room and culling are both tested before the count is raised, so a dropped primitive leaves
    // no half-written slot behind.
    if (prim_culled(p->clip, x, y, size, size)) return;
    UI_Prim_GPU* q = &p->prims[(*p->count)++];
    std::memset(q, 0, sizeof *q);
    q->pos[0] = x, q->pos[1] = y, q->size[0] = size, q->size[1] = size;
    std::memcpy(q->clip_rect, p->clip, sizeof q->clip_rect);
    std::memcpy(q->color0, fill, 4);
    std::memcpy(q->color1, border, 4);
    const uint8_t radius_half = quantize_radius(size * 0.5f);
    q->radii_half[0] = q->radii_half[1] = q->radii_half[2] = q->radii_half[3] = radius_half;
    q->stroke_quarter = stroke_quarter;
    q->kind = uint8_t(UI_Prim_Kind::Rect_Box);
}

void _direction_ball_custom_draw(UI_Context* ctx, uint32_t box, Painter* p, void* user_data) {
    (void)box;
    if (!user_data || !p) return;
    Direction_Ball_Draw_Data data;
    std::memcpy(&data, user_data, sizeof data);  // a per-frame byte copy, not necessarily aligned
    const float r = data.radius;
    // Written as a negated test so that a NaN radius is rejected too.
    if (!(2 * r > 4)) return;
    const UI_Theme& th = ctx->theme;
    const float cx = p->rect[0] + r, cy = p->rect[1] + r;

    const uint32_t border = _rgba8(th.border, 1);
    painter_draw_rect(p, cx - r, cy - r, 2 * r, 2 * r, _rgba8(th.bg_1, 1),
                      data.hovered || data.dragging ? _rgba8(th.accent_2, 1) : border, r, 1.5f);
    const uint32_t faint = _rgba8(th.border, 89.0f / 255.0f), ring = _rgba8(th.border, 51.0f / 255.0f);
    painter_draw_line(p, cx - r, cy, cx + r, cy, faint, 1);
    painter_draw_line(p, cx, cy - r, cx, cy + r, faint, 1);
    // A direction 45 degrees away from the viewer projects to sin 45 = 0.707 of the radius, which
    // is where this inner ring lies.
    const float rr = 0.707f * r;
    painter_draw_rect(p, cx - rr, cy - rr, 2 * rr, 2 * rr, 0, ring, rr, 1);

    // The tip travels on a radius 4 pixels short of the rim, so the 8-pixel dot of a direction
    // lying in the screen plane just touches the edge: 20 + 4 = 24.
    const float rp = r - 4;
    const float x = data.direction[0], y = data.direction[1], z = data.direction[2];
    const float tx = cx + rp * x, ty = cy - rp * y;

    if (data.dragging && data.snap_axis != 0) {
        if (data.snap_axis == 1) {
            painter_draw_line(p, cx - rp, cy, cx + rp, cy, _rgba8(th.axis_x, 1), 2);
        } else if (data.snap_axis == 2) {
            // A yaw keeps y, so the path of the tip is a horizontal circle seen edge-on: a line at
            // the tip's height, narrower towards the poles. For y = 0.6 and rp = 20 the half width
            // is 20 * 0.8 = 16.
            const float half = rp * std::sqrt(std::max(1 - y * y, 0.0f));
            painter_draw_line(p, cx - half, ty, cx + half, ty, _rgba8(th.axis_y, 1), 2);
        } else {
            painter_draw_line(p, cx, cy - rp, cx, cy + rp, _rgba8(th.axis_z, 1), 2);
        }
    }

    // A direction pointing away from the viewer gets a muted line and a hollow tip, since its
    // projection alone looks the same as that of its mirror image in front.
    if (z < 0) {
        painter_draw_line(p, cx, cy, tx, ty, _rgba(130, 150, 175, 120), 1.5f, 5);
        painter_draw_rect(p, tx - 4, ty - 4, 8, 8, 0, _rgba(170, 190, 215, 200), 4, 1.5f);
        return;
    }
    const uint8_t glow[4] = {60, 160, 255, 65}, none[4] = {0, 0, 0, 0};
    // The order is the layering: glow below, then the line, then the dot covering the line's end.
    _put_round_prim(p, tx, ty, 14, glow, none, 0);
    painter_draw_line(p, cx, cy, tx, ty, _rgba(70, 185, 255, 240), 2);
    const uint8_t white[4] = {255, 255, 255, 255}, rim[4] = {40, 140, 240, 255};
    _put_round_prim(p, tx, ty, 8, white, rim, 6);
}

bool direction_ball_3d(UI_Context* ctx, std::string_view label, float* direction, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/direction_ball_3d] UI Context is required.");
    LMK_ASSERT(direction != nullptr, "[ui/direction_ball_3d] Direction pointer is required.");
    const UI_Theme& th = ctx->theme;
    bool written = false;
    auto write = [&](V3 v) {
        direction[0] = v.x, direction[1] = v.y, direction[2] = v.z;
        written = true;
    };

    // The widget works on a normalised copy. A usable direction is not written back until the user
    // changes it, so a vector of another length stays as the caller stored it; one too short to
    // normalise is replaced by +Y at once and reported as a change.
    V3 d = maths::normalize(V3{direction[0], direction[1], direction[2]});
    if (maths::dot(d, d) < 1e-6f) {
        d = {0, 1, 0};
        write(d);
    }

    row_begin(ctx, label, fill(1), UI_Size{}, 1, 0, 0, 12, 0, 0, 0, 0, loc);
    const uint32_t disc = box_begin(ctx, "###BallDisc", Clickable | Hoverable, loc);
    ctx->boxes[disc].size[0] = ctx->boxes[disc].size[1] = fixed(2 * BALL_RADIUS);
    const UI_Signal s = signal_from_box(ctx, disc, UI_Cursor_Kind::Pointing_Hand);

    bool drag_flag = false;
    uint8_t snap = 0;
    const bool shift = ctx->modifiers & Mod_Shift;
    if (dragging(s)) {
        drag_flag = true;
        ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
        if (s.flags & Double_Clicked) {
            d = {0, 1, 0};
            write(d);
        } else if (!pressed(s)) {
            float dx = ctx->mouse_delta[0], dy = ctx->mouse_delta[1];
            if (std::max(std::fabs(dx), std::fabs(dy)) > 1e-6f) {
                if (shift) {
                    const float ox = ctx->mouse_pos[0] - ctx->press_pos[0], oy = ctx->mouse_pos[1] - ctx->press_pos[1];
                    // Once the pointer is more than 2 pixels from the press point, the larger
                    // total offset decides which of this frame's deltas is used, so a short
                    // sideways jitter does not outweigh the drag as a whole.
                    if (std::fabs(ox) + std::fabs(oy) > 2) {
                        if (std::fabs(ox) >= std::fabs(oy)) dy = 0;
                        else dx = 0;
                    }
                    const float cur[3] = {d.x, d.y, d.z};
                    const Constrained_Direction c = constrain_direction_to_cardinal_axis(cur, dx, dy, BALL_SPEED);
                    d = {c.direction[0], c.direction[1], c.direction[2]};
                    snap = c.axis;
                } else {
                    const float a = dx * BALL_SPEED, b = -dy * BALL_SPEED;
                    // Yaw about Y comes first, and the pitch below works on its result z1, not on
                    // d.z. From (0, 0, 1), dx = 10 gives a = 0.25 and x1 of about 0.247, so the
                    // tip follows the pointer to the right.
                    const float x1 = d.x * std::cos(a) + d.z * std::sin(a), z1 = d.z * std::cos(a) - d.x * std::sin(a);
                    const float y2 = d.y * std::cos(b) + z1 * std::sin(b), z2 = z1 * std::cos(b) - d.y * std::sin(b);
                    d = maths::normalize(V3{x1, y2, z2});
                }
                write(d);
            } else if (shift) {
                const float cur[3] = {d.x, d.y, d.z};
                snap = constrain_direction_to_cardinal_axis(cur, 0, 0, 0).axis;
            }
        }
    } else {
        drag_flag = pressed(s);
        if (hovered(s) || pressed(s)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
        if (s.flags & Double_Clicked) {
            d = {0, 1, 0};
            write(d);
        }
    }

    // Rounding can leave d.y slightly outside -1..1, where asin would return NaN.
    const float elevation = std::asin(std::clamp(d.y, -1.0f, 1.0f)) * RAD_TO_DEG;
    // Zero azimuth faces the viewer and +90 is +X. At a pole both arguments are zero and the angle
    // reads 0.
    const float azimuth = std::atan2(d.x, d.z) * RAD_TO_DEG;

    Direction_Ball_Draw_Data data;
    data.direction[0] = d.x, data.direction[1] = d.y, data.direction[2] = d.z;
    data.radius = BALL_RADIUS;
    data.dragging = drag_flag;
    data.hovered = hovered(s);
    data.snap_axis = snap;
    // The record is a local, so its bytes are copied into a frame string for the draw that comes
    // later. If the copy comes back short, the procedure gets a null pointer and draws nothing.
    const std::string_view bytes = frame_string(ctx, std::string_view(reinterpret_cast<const char*>(&data), sizeof data));
    box_equip_custom_draw(ctx, disc, _direction_ball_custom_draw,
                          bytes.size() == sizeof data ? const_cast<char*>(bytes.data()) : nullptr);
    box_end(ctx, loc);

    column_begin(ctx, "###DirReadoutCol", fill(1), UI_Size{}, 0, 0, 0, 2, 0, 0, 0, 0, loc);
    char buf[160];
    float color[4];
    if (!label_display_text(label).empty()) {
        put(color, th.text);
        ui::label(ctx, inner_label(buf, sizeof buf, label, "DirLabel"), {}, {}, 0, color, loc);
    }
    put(color, th.text_secondary);
    snprintf(buf, sizeof buf, "Az: %5.1f\xC2\xB0  El: %5.1f\xC2\xB0###DirAngles", (double)azimuth, (double)elevation);
    ui::label(ctx, buf, {}, {}, 0, color, loc);
    put(color, th.text_muted);
    snprintf(buf, sizeof buf, "[%.2f, %.2f, %.2f]###DirVector", (double)d.x, (double)d.y, (double)d.z);
    ui::label(ctx, buf, {}, {}, 0, color, loc);
    box_end(ctx, loc);  // readout column
    box_end(ctx, loc);  // row
    return written;
}

}  // namespace ui
