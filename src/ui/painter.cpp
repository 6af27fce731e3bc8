// The painter operations and the frame's primitive emitter.

#include "ui/painter.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/assert.h"
#include "common/memory.h"

namespace ui {

// --- quantisation -----------------------------------------------------------

static uint32_t _clamp_trunc(float v, float hi) {
    if (!(v > 0)) return 0;  // also NaN
    // The upper limit is applied before the cast because converting a float outside the range of
    // the integer type is undefined. The cast drops the fraction, so the quantisers that want
    // rounding add 0.5 before calling.
    return (uint32_t)std::min(v, hi);
}
// Colours truncate instead of rounding: 0.5 gives 127.5 and is stored as 127, and 255 needs a
// channel of 1 or more.
uint8_t quantize_unorm8(float c) { return (uint8_t)_clamp_trunc(c * 255.0f, 255.0f); }
uint8_t quantize_radius(float r) { return (uint8_t)_clamp_trunc(r * 2.0f + 0.5f, 255.0f); }
// Thicknesses are kept in quarter points and cap at 63.75; 1.5 is stored as 6.
uint8_t quantize_thickness(float t) { return (uint8_t)_clamp_trunc(t * 4.0f + 0.5f, 255.0f); }
uint16_t quantize_sixteenth(float v) { return (uint16_t)_clamp_trunc(v * 16.0f + 0.5f, 65535.0f); }

void quantize_color(const float rgba[4], uint8_t out[4]) {
    for (int k = 0; k < 4; ++k) out[k] = quantize_unorm8(rgba[k]);
}
// The first channel sits in the top byte and alpha in the lowest, which is why the visibility
// tests in painter_draw_rect mask with 0xFF. For example 0x336699FF unpacks to 0x33, 0x66, 0x99,
// 0xFF.
void unpack_rgba8(uint32_t rgba, uint8_t out[4]) {
    out[0] = (uint8_t)(rgba >> 24), out[1] = (uint8_t)(rgba >> 16), out[2] = (uint8_t)(rgba >> 8), out[3] = (uint8_t)rgba;
}

// A slot of up to 24 bits is split over two fields: 0x012345 puts 0x2345 in flags and 0x01 in
// stroke_quarter. Both fields are overwritten, so a primitive that carries a texture slot must not
// also store flags or a stroke thickness; prim_texture_slot joins the halves again.
void prim_set_texture_slot(UI_Prim_GPU* prim, uint32_t slot) {
    prim->flags = (uint16_t)(slot & 0xFFFFu);
    prim->stroke_quarter = (uint8_t)((slot >> 16) & 0xFFu);
}
uint32_t prim_texture_slot(const UI_Prim_GPU& prim) { return (uint32_t)prim.flags | ((uint32_t)prim.stroke_quarter << 16); }

// --- culling and writing ------------------------------------------------------

static bool _all_zero(const float c[4]) { return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0; }

// The clip holds two corners (min x, min y, max x, max y), while the quad is a corner and a size.
// Four zeros mean no clipping, any other clip without area culls everything, and a quad that just
// touches the clip's edge is kept.
bool prim_culled(const float clip[4], float x, float y, float w, float h) {
    if (_all_zero(clip)) return false;
    if (clip[2] <= clip[0] || clip[3] <= clip[1]) return true;
    return x > clip[2] || x + w < clip[0] || y > clip[3] || y + h < clip[1];
}

// The next free record (zeroed, quad and clip set), or null when full or culled.
static UI_Prim_GPU* _next(UI_Prim_GPU* prims, uint32_t* count, uint32_t capacity, const float clip[4], float x, float y,
                          float w, float h, UI_Prim_Kind kind) {
    // The count rises only when a record is really handed out. Null covers both a full array and a
    // culled quad, so a caller that loops has to compare the count with the capacity to tell them
    // apart.
    if (*count >= capacity || prim_culled(clip, x, y, w, h)) return nullptr;
    UI_Prim_GPU* p = &prims[(*count)++];
    // Emitters fill in just the fields their kind uses and rely on the rest being zero, so the
    // record has to be cleared before anything is written to it.
    std::memset(p, 0, sizeof(*p));
    p->pos[0] = x, p->pos[1] = y, p->size[0] = w, p->size[1] = h;
    std::memcpy(p->clip_rect, clip, sizeof(p->clip_rect));
    p->kind = (uint8_t)kind;
    return p;
}

static UI_Prim_GPU* _painter_next(Painter* p, const float* clip, float x, float y, float w, float h, UI_Prim_Kind kind) {
    // A caller's clip replaces the painter's clip and is not intersected with it. Null or four
    // zeros select the painter's own.
    const float* c = (clip && !_all_zero(clip)) ? clip : p->clip;
    return _next(p->prims, p->count, p->capacity, c, x, y, w, h, kind);
}

static void _set_radii(UI_Prim_GPU* p, const float r[4]) {
    for (int k = 0; k < 4; ++k) p->radii_half[k] = quantize_radius(r[k]);
}
static void _set_radius(UI_Prim_GPU* p, float r) { std::memset(p->radii_half, quantize_radius(r), 4); }

// --- painter operations ---------------------------------------------------------

void painter_draw_rect(Painter* p, float x, float y, float w, float h, uint32_t fill, uint32_t border, float radius,
                       float thickness, const float clip[4]) {
    LMK_ASSERT(p != nullptr, "[ui/painter_draw_rect] Painter is required.");
    // The negated test also rejects NaN sizes, which a plain "w <= 0" would let through.
    if (!(w > 0 && h > 0)) return;
    const bool fill_visible = (fill & 0xFFu) != 0, border_visible = thickness > 0 && (border & 0xFFu) != 0;
    if (!fill_visible && !border_visible) return;
    UI_Prim_GPU* q = _painter_next(p, clip, x, y, w, h, UI_Prim_Kind::Rect_Box);
    if (!q) return;
    unpack_rgba8(fill, q->color0);
    // Without a thickness the border colour keeps the zeros from _next, so no border alpha reaches
    // the record.
    if (thickness > 0) unpack_rgba8(border, q->color1);
    _set_radius(q, radius);
    q->stroke_quarter = quantize_thickness(thickness);
}

static void _write_curve(UI_Prim_GPU* q, float x0, float y0, float x1, float y1, float tangent, float dash,
                         float thickness) {
    // End points are stored relative to the quad's corner, so the quad must already be set, as
    // _next does. The four radius bytes are reused for two 16-bit numbers in sixteenths of a
    // point, low byte first: a tangent of 220 is 3520, or 0x0DC0, stored as 0xC0 then 0x0D. The
    // dash period follows in the same form.
    q->aux0[0] = x0 - q->pos[0], q->aux0[1] = y0 - q->pos[1];
    q->aux1[0] = x1 - q->pos[0], q->aux1[1] = y1 - q->pos[1];
    const uint16_t t16 = quantize_sixteenth(tangent), d16 = quantize_sixteenth(dash);
    q->radii_half[0] = (uint8_t)t16, q->radii_half[1] = (uint8_t)(t16 >> 8);
    q->radii_half[2] = (uint8_t)d16, q->radii_half[3] = (uint8_t)(d16 >> 8);
    q->stroke_quarter = quantize_thickness(thickness);
}

void painter_draw_line(Painter* p, float x0, float y0, float x1, float y1, uint32_t color, float thickness,
                       float dash_period) {
    LMK_ASSERT(p != nullptr, "[ui/painter_draw_bezier] Painter is required.");
    const float t = thickness > 0 ? thickness : 1.5f;
    // The quad is grown on each side so that the stroke's width fits inside it. The default
    // thickness of 1.5 would give 7 and is raised to 8; a thickness of 3 gives 10.
    const float pad = std::max(2 * t + 4, 8.0f);
    const float mx = std::min({x0, x1, x0 + 1.0f / 16, x1 - 1.0f / 16}) - pad, my = std::min(y0, y1) - pad;
    const float w = std::max(std::max(x0, x1) + pad - mx, 1.0f), h = std::max(std::max(y0, y1) + pad - my, 1.0f);
    UI_Prim_GPU* q = _painter_next(p, nullptr, mx, my, w, h, UI_Prim_Kind::Bezier_Curve);
    if (!q) return;
    unpack_rgba8(color, q->color0);
    unpack_rgba8(color, q->color1);
    // A tangent of 1/16 point keeps the curve straight (0 would mean automatic).
    _write_curve(q, x0, y0, x1, y1, 1.0f / 16, dash_period, t);
}

void painter_draw_checkerboard_gradient_span(Painter* p, float x, float y, float w, float h, const float a[4],
                                             const float b[4], float radius, const float clip[4]) {
    LMK_ASSERT(p != nullptr, "[ui/painter_draw_checkerboard_gradient_span] Painter is required.");
    UI_Prim_GPU* q = _painter_next(p, clip, x, y, w, h, UI_Prim_Kind::SDF_Glyph);
    if (!q) return;
    // This is the number FILL_NUMBERS pairs with Fill_Alpha_Bar. The pair -1, 0 in aux0 takes the
    // place of the scroll values that _emit_box writes there for a box fill.
    q->flags = 2;
    q->aux0[0] = -1, q->aux0[1] = 0;
    quantize_color(a, q->color0);
    quantize_color(b, q->color1);
    _set_radius(q, radius);
}

void painter_draw_lut_curve_1d(Painter* p, float x, float y, float w, float h, float y0, float y1, float m0, float m1,
                               uint32_t stroke, uint32_t fill, float stroke_width) {
    LMK_ASSERT(p != nullptr, "[ui/painter_draw_lut_curve_1d] Painter is required.");
    UI_Prim_GPU* q = _painter_next(p, nullptr, x, y, w, h, UI_Prim_Kind::LUT_Curve_1D);
    if (!q) return;
    // The curve is not sampled here. Its four parameters travel unquantised in the record, and
    // just the colours and the stroke width are reduced to bytes.
    q->aux0[0] = y0, q->aux0[1] = y1, q->aux1[0] = m0, q->aux1[1] = m1;
    unpack_rgba8(stroke, q->color0);
    unpack_rgba8(fill, q->color1);
    q->stroke_quarter = quantize_thickness(stroke_width);
}

// One `Text_Glyph` per glyph of a shaped line whose baseline is at `baseline`.
static void _emit_glyphs(UI_Context* ctx, float x, float baseline, const Shaped_Text& st, const uint8_t color[4],
                         const float clip[4], UI_Prim_GPU* prims, uint32_t* count, uint32_t capacity) {
    for (int32_t i = 0; i < st.glyph_count; ++i) {
        const Shaped_Glyph& g = st.glyphs[i];
        // Glyphs without an area, such as spaces, take no record; their advance is already part of
        // the positions of the glyphs after them.
        if (!(g.size[0] > 0 && g.size[1] > 0)) continue;
        // Screen y grows downwards while the glyph's offsets count upwards from the baseline,
        // hence the subtractions. With the baseline at 100, no offset and a bearing of 9, the
        // quad's top is at 91.
        const float gx = x + g.position[0] + g.bearing[0], gy = baseline - g.position[1] - g.bearing[1];
        UI_Prim_GPU* q = _next(prims, count, capacity, clip, gx, gy, g.size[0], g.size[1], UI_Prim_Kind::Text_Glyph);
        // A full array ends the line, but a culled glyph is just skipped, since a later one may
        // still fall inside the clip.
        if (!q) {
            if (*count >= capacity) return;
            continue;
        }
        q->aux0[0] = g.uv_min[0], q->aux0[1] = g.uv_min[1], q->aux1[0] = g.uv_max[0], q->aux1[1] = g.uv_max[1];
        std::memcpy(q->color0, color, 4);
    }
    (void)ctx;
}

// The given y is the top of the line; the font's ascent is added to reach the baseline. The shaped
// glyphs live in the temporary scope, which is enough because each record copies the values it
// needs.
void painter_draw_text(Painter* p, float x, float y, std::string_view text, uint32_t color, const float clip[4]) {
    LMK_ASSERT(p != nullptr, "[ui/painter_draw_text] Painter is required.");
    LMK_ASSERT(p->ctx != nullptr, "[ui/painter_draw_text] UI Context is required.");
    if (text.empty()) return;
    common::Temp_Scope scope;
    const Shaped_Text st = shape_text(&p->ctx->atlas, &p->ctx->font, text, scope.allocator());
    uint8_t c[4];
    unpack_rgba8(color, c);
    const float* cl = (clip && !_all_zero(clip)) ? clip : p->clip;
    _emit_glyphs(p->ctx, x, y + p->ctx->font.ascent, st, c, cl, p->prims, p->count, p->capacity);
}

// --- per-box records --------------------------------------------------------------

void box_equip_custom_draw(UI_Context* ctx, uint32_t box, Custom_Draw_Proc proc, void* user_data) {
    // The procedure runs later, when the box is emitted, so user_data has to stay valid until
    // then. A second call for the same box replaces the first.
    LMK_ASSERT(box < ctx->boxes.size(), "[ui/box_equip_custom_draw] box_idx out of bounds.");
    ctx->boxes[box].custom_draw = proc;
    ctx->boxes[box].custom_draw_data = user_data;
}

void box_draw_rect_norm(UI_Context* ctx, uint32_t box, const float norm[4], const float pixel[4], uint32_t fill,
                        uint32_t border, float radius, float thickness) {
    LMK_ASSERT(box < ctx->boxes.size(), "[ui/box_draw_rect_norm] box_idx out of bounds.");
    Box_Draw_Cmd c;
    // In mode 1 each component is resolved at replay as norm times the content size plus pixel, so
    // the command follows the box's final layout. For a content area of 100 by 20, norm {0, 0, 1,
    // 1} with pixel {4, 4, -8, -8} gives a rectangle inset by 4, sized 92 by 12.
    c.kind = 0, c.mode = 1;
    std::memcpy(c.norm, norm, sizeof(c.norm));
    std::memcpy(c.pixel, pixel, sizeof(c.pixel));
    c.fill_color = fill, c.border_color = border, c.corner_radius = radius, c.thickness = thickness;
    _append_box_draw_cmd(ctx, box, c);
}

void box_draw_circle_norm(UI_Context* ctx, uint32_t box, const float norm_centre[2], const float pixel_centre[2],
                          float radius, uint32_t fill, uint32_t border, float thickness) {
    LMK_ASSERT(box < ctx->boxes.size(), "[ui/box_draw_circle_norm] box_idx out of bounds.");
    Box_Draw_Cmd c;
    c.kind = 3, c.mode = 1;
    c.norm[0] = norm_centre[0], c.norm[1] = norm_centre[1];
    // The radius travels in pixel[2] and does not scale with the box; just the centre has a
    // normalised part.
    c.pixel[0] = pixel_centre[0], c.pixel[1] = pixel_centre[1], c.pixel[2] = radius;
    c.fill_color = fill, c.border_color = border, c.corner_radius = radius, c.thickness = thickness;
    _append_box_draw_cmd(ctx, box, c);
}

void draw_bezier_link(UI_Context* ctx, const UI_Link& link) { ctx->links.push_back(link); }

// --- wires -------------------------------------------------------------------------

static bool _valid_box(uint32_t i, uint32_t n) { return i != 0 && i != UI_NONE && i < n; }

void _emit_bezier_link_quad(const UI_Link& link, const UI_Box* boxes, uint32_t box_count, UI_Prim_GPU* prims,
                            uint32_t* count, uint32_t capacity) {
    float a[2] = {link.start[0], link.start[1]}, b[2] = {link.end[0], link.end[1]};
    // An attached box overrides the link's own point with the centre of its rectangle, so the wire
    // end follows the box wherever layout put it. Index 0 and UI_NONE both count as not attached.
    if (_valid_box(link.start_box, box_count)) {
        const float* r = boxes[link.start_box].rect;
        a[0] = r[0] + r[2] * 0.5f, a[1] = r[1] + r[3] * 0.5f;
    }
    if (_valid_box(link.end_box, box_count)) {
        const float* r = boxes[link.end_box].rect;
        b[0] = r[0] + r[2] * 0.5f, b[1] = r[1] + r[3] * 0.5f;
    }
    float tangent = link.tangent_length;
    // The automatic tangent grows with the distance between the ends and stays within 40 to 220.
    // Ends 300 apart across and 100 down give max(150, 35, 40) = 150; 20 apart on one row gives
    // 40; 600 apart gives 300, cut to 220.
    if (!(tangent > 0))
        tangent = std::min(std::max({std::fabs(b[0] - a[0]) * 0.5f, std::fabs(b[1] - a[1]) * 0.35f, 40.0f}), 220.0f);
    float clip[4];
    if (_valid_box(link.clip_box, box_count)) {
        const UI_Box& cb = boxes[link.clip_box];
        // The box's rectangle is turned into corners and then narrowed by the box's own clip. An
        // own clip without area, which includes the unset one of four zeros, is ignored.
        clip[0] = cb.rect[0], clip[1] = cb.rect[1], clip[2] = cb.rect[0] + cb.rect[2], clip[3] = cb.rect[1] + cb.rect[3];
        const float* own = cb.clip;
        if (own[2] > own[0] && own[3] > own[1]) {
            clip[0] = std::max(clip[0], own[0]), clip[1] = std::max(clip[1], own[1]);
            clip[2] = std::min(clip[2], own[2]), clip[3] = std::min(clip[3], own[3]);
        }
        // An empty overlap has to stop here: if it came out as four zeros, _next would read it as
        // no clipping and the wire would be drawn over everything.
        if (clip[2] <= clip[0] || clip[3] <= clip[1]) return;
    } else {
        std::memcpy(clip, link.clip, sizeof(clip));
    }
    const float t = link.thickness > 0 ? link.thickness : 2.5f;
    const float pad = std::max(2 * t + 4, 8.0f);
    // The bounds include the two control points, which lie to the right of the start and to the
    // left of the end, because a curve stays within the hull of its points. A wire running back
    // from x 300 to 100 with a tangent of 100 spans 0 to 400 before padding. Vertically the
    // control points share the ends' heights, so the ends are enough.
    const float min_x = std::min({a[0], b[0], a[0] + tangent, b[0] - tangent}) - pad;
    const float max_x = std::max({a[0], b[0], a[0] + tangent, b[0] - tangent}) + pad;
    const float min_y = std::min(a[1], b[1]) - pad, max_y = std::max(a[1], b[1]) + pad;
    UI_Prim_GPU* q = _next(prims, count, capacity, clip, min_x, min_y, std::max(max_x - min_x, 1.0f),
                           std::max(max_y - min_y, 1.0f), UI_Prim_Kind::Bezier_Curve);
    if (!q) return;
    quantize_color(link.start_color, q->color0);
    quantize_color(link.end_color, q->color1);
    _write_curve(q, a[0], a[1], b[0], b[1], tangent, link.dash_period, t);
}

// --- boxes -----------------------------------------------------------------------------

namespace {

// The output shared by the box emitters of one frame. The count is a pointer so that painters
// built from it append to the same array and numbering. In next, the clip is given as corners but
// the rectangle as position and size.
struct Emit {
    UI_Context* ctx;
    UI_Prim_GPU* prims;
    uint32_t* count;
    uint32_t capacity;
    UI_Prim_GPU* next(const float clip[4], const float r[4], UI_Prim_Kind kind) {
        return _next(prims, count, capacity, clip, r[0], r[1], r[2], r[3], kind);
    }
};

// FILL_FLAGS and FILL_NUMBERS run in parallel: entry k of one belongs to entry k of the other.
// Their order is also the priority when a box carries several of these flags, and the loop in
// _emit_box counts to 8, so all three must change together.
constexpr uint32_t FILL_FLAGS[] = {Fill_SV_Box, Fill_Hue_Bar, Fill_Alpha_Bar, Fill_Swatch, Fill_Kelvin_Bar,
                                   Fill_Spectral_Bar, Fill_Hue_Wheel, Fill_Value_Bar};
constexpr uint16_t FILL_NUMBERS[] = {0, 1, 2, 3, 4, 5, 12, 13};

}  // namespace

// Four zero resolved radii are taken as not resolved, and the box's own corner_radius is used
// instead.
static const float* _box_radii(const UI_Box& b) {
    const float* r = b.corner_radius_resolved;
    return (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) ? b.corner_radius : r;
}

// Here c holds corners and r holds position and size. Without overlap the maximum ends up at or
// below the minimum, which prim_culled treats as nothing visible.
static void _intersect(float c[4], const float r[4]) {
    c[0] = std::max(c[0], r[0]), c[1] = std::max(c[1], r[1]);
    c[2] = std::min(c[2], r[0] + r[2]), c[3] = std::min(c[3], r[1] + r[3]);
}

// The insets here must match those in _emit_box_text; otherwise text would be cut for a different
// width than the one it is placed in. A clickable, left-aligned box 120 wide without side padding
// leaves 100.
float box_text_room(const UI_Context* ctx, const UI_Box& b) {
    // A floating label laid over its parent (a slider's value) has the
    // parent's width but a point on each side.
    if ((b.flags & Floating) && b.parent != UI_NONE && b.parent < ctx->boxes.size())
        return std::max(ctx->boxes[b.parent].rect[2] - 2, 0.0f);
    // Centred text may use the whole box; aligned text keeps its inset (a
    // clickable box without padding gets 10).
    if (b.text_align == 1) return std::max(b.rect[2], 0.0f);
    const bool clickable = (b.flags & Clickable) != 0;
    const float left_inset = b.padding[3] > 0 ? b.padding[3] : (clickable ? 10.0f : 0.0f);
    const float right_inset = b.padding[1] > 0 ? b.padding[1] : (clickable ? 10.0f : 0.0f);
    return std::max(b.rect[2] - left_inset - right_inset, 0.0f);
}

// Text is returned uncut unless it asks to be fitted and has a single line. The result may refer
// to the box's text or to memory from the allocator, so both must outlive it.
std::string_view box_shown_text(UI_Context* ctx, const UI_Box& b, std::pmr::memory_resource* allocator) {
    if (!(b.flags & Fit_Text) || b.text.find('\n') != std::string_view::npos) return b.text;
    return fit_text(&ctx->font, b.text, box_text_room(ctx, b), allocator,
                    (b.flags & Fit_Text_Middle) ? Text_Cut::Name_Middle : Text_Cut::Name);
}

static void _emit_box_text(Emit& e, const UI_Box& b) {
    UI_Context* ctx = e.ctx;
    const UI_Font& f = ctx->font;
    float L = f.line_height > 0 ? f.line_height : f.ascent + f.descent;
    const int lines = 1 + (int)std::count(b.text.begin(), b.text.end(), '\n');
    const float* tc = b.text_color;
    uint8_t color[4] = {242, 242, 242, 255};
    // A text colour with almost no alpha counts as unset and leaves the light default in place.
    if (tc[3] > 0.0001f) quantize_color(tc, color);
    const float* r = b.rect;
    // The block of lines is centred vertically: two lines of 20 in a box 60 high start 10 down. A
    // block taller than the box starts at its top edge, so the first line stays in view.
    const float top = std::max((r[3] - L * (float)lines) * 0.5f, 0.0f);
    float clip[4];
    std::memcpy(clip, b.clip, sizeof(clip));
    if (b.flags & Clip_Content) {
        // An unset clip is replaced by the box's rectangle, because intersecting with four zeros
        // would leave an empty area and hide the text.
        if (_all_zero(clip)) clip[0] = r[0], clip[1] = r[1], clip[2] = r[0] + r[2], clip[3] = r[1] + r[3];
        else _intersect(clip, r);
    }
    const bool clickable = (b.flags & Clickable) != 0;
    const float left_inset = b.padding[3] > 0 ? b.padding[3] : (clickable ? 10.0f : 0.0f);
    const float right_inset = b.padding[1] > 0 ? b.padding[1] : (clickable ? 10.0f : 0.0f);
    common::Temp_Scope scope;
    size_t start = 0;
    for (int i = 0; i < lines; ++i) {
        size_t end = b.text.find('\n', start);
        if (end == std::string_view::npos) end = b.text.size();
        std::string_view line = b.text.substr(start, end - start);
        start = end + 1;
        if (lines == 1) line = box_shown_text(ctx, b, scope.allocator());
        if (line.empty()) continue;
        const Shaped_Text st = shape_text(&ctx->atlas, &ctx->font, line, scope.allocator());
        const float width = st.width > 0 ? st.width : measure_text(&ctx->font, line).width;
        float x;
        // Right-aligned and centred text ignore the scroll offset; just left-aligned text moves
        // with it.
        if (b.text_align == 2) x = r[0] + r[2] - right_inset - width;
        else if (b.text_align == 1) x = r[0] + (r[2] - width) * 0.5f;
        else x = r[0] + left_inset - b.scroll[0];
        float baseline = r[1] + top + L * (float)i + f.ascent;
        // A single line is centred by the height of its capitals instead of the full line height.
        // In a box 30 high with capitals of 10, the baseline lands at 20 and the capitals fill 10
        // to 20.
        if (lines == 1 && f.cap_height > 0 && f.cap_height < r[3]) baseline = r[1] + (r[3] + f.cap_height) * 0.5f;
        _emit_glyphs(ctx, x, baseline, st, color, clip, e.prims, e.count, e.capacity);
    }
}

// The caller must have checked that max_scroll on this axis is above zero, since the thumb's
// offset divides by it.
static void _emit_scrollbar(Emit& e, const UI_Box& b, int axis, bool both) {
    const UI_Theme& th = e.ctx->theme;
    const bool hot = b.id != 0 && b.id == e.ctx->hot_id, active = b.id != 0 && b.id == e.ctx->active_id;
    const float thickness = (hot || active) ? th.scrollbar_thickness : std::max(th.scrollbar_thickness - 2, 3.0f);
    const UI_Color c = active ? th.scrollbar_thumb_active : hot ? th.scrollbar_thumb_hovered : th.scrollbar_thumb;
    const float* r = b.rect;
    const float extent = r[2 + axis];
    const float track = std::max(
        extent - th.scrollbar_margin_start - (th.scrollbar_margin_end + (both ? th.scrollbar_thickness : 0.0f)), 10.0f);
    const float content = b.content_size[axis] > 0 ? b.content_size[axis] : extent + b.max_scroll[axis];
    // The thumb's share of the track is the visible share of the content, held between the theme's
    // minimum and the whole track. With no margins, an extent of 200 over content of 800 gives a
    // ratio of 0.25 and a thumb of 50; scrolled 300 of 600, it sits half way along the remaining
    // 150, at 75.
    const float ratio = std::max(track / std::max(content, 1.0f), 0.05f);
    const float thumb = std::min(std::max(track * std::min(ratio, 1.0f), th.scrollbar_min_thumb), track);
    const float offset =
        b.scroll[axis] / b.max_scroll[axis] * std::max(track - thumb, 1.0f) + th.scrollbar_margin_start;
    float q[4];
    // The bar is placed from the box's far edge, so when it thickens under the pointer it grows
    // inwards.
    if (axis == 1) q[0] = r[0] + r[2] - th.scrollbar_edge_inset - thickness, q[1] = r[1] + offset, q[2] = thickness, q[3] = thumb;
    else q[0] = r[0] + offset, q[1] = r[1] + r[3] - th.scrollbar_edge_inset - thickness, q[2] = thumb, q[3] = thickness;
    UI_Prim_GPU* p = e.next(b.clip, q, UI_Prim_Kind::Rect_Box);
    if (!p) return;
    const float rgba[4] = {c.r, c.g, c.b, c.a};
    quantize_color(rgba, p->color0);
    _set_radius(p, th.scrollbar_thumb_radius);
}

static void _replay_draw_cmds(Emit& e, UI_Box& b, uint32_t index) {
    UI_Context* ctx = e.ctx;
    Painter p;
    p.ctx = ctx, p.box = &b, p.box_index = index;
    std::memcpy(p.rect, b.rect, sizeof(p.rect));
    p.content_origin[0] = b.rect[0] + b.padding[3], p.content_origin[1] = b.rect[1] + b.padding[0];
    p.content_size[0] = std::max(b.rect[2] - b.padding[3] - b.padding[1], 0.0f);
    p.content_size[1] = std::max(b.rect[3] - b.padding[0] - b.padding[2], 0.0f);
    std::memcpy(p.clip, b.clip, sizeof(p.clip));
    // An unset clip becomes a region at least 4096 on each side. Left at zeros, the intersection
    // with the box's rectangle below would come out empty.
    if (p.clip[0] >= 0 && p.clip[2] <= p.clip[0] && p.clip[3] <= p.clip[1]) {
        p.clip[0] = p.clip[1] = 0;
        p.clip[2] = std::max(ctx->display_size[0], 4096.0f), p.clip[3] = std::max(ctx->display_size[1], 4096.0f);
    }
    if (b.flags & Clip_Content) _intersect(p.clip, b.rect);
    p.prims = e.prims, p.count = e.count, p.capacity = e.capacity;
    for (uint32_t i = 0; i < b.draw_cmd_count && b.draw_cmd_first + i < ctx->draw_cmds.size(); ++i) {
        const Box_Draw_Cmd& c = ctx->draw_cmds[b.draw_cmd_first + i];
        float v[4];
        for (int k = 0; k < 4; ++k) {
            const int axis = k & 1;
            // Sizes and the circle's radius are not offset by the origin.
            const bool extent = (c.kind == 0 && k >= 2) || (c.kind == 3 && k >= 2);
            const float origin = extent ? 0.0f : p.content_origin[axis];
            // With an origin of 10, a content size of 200, a norm of 0.5 and a pixel offset of -4,
            // mode 1 gives 10 + 100 - 4 = 106. Other modes add just the pixel value to the origin.
            v[k] = c.mode == 1 ? origin + c.norm[k] * p.content_size[axis] + c.pixel[k] : origin + c.pixel[k];
        }
        if (c.kind == 3) v[2] = c.pixel[2];  // the radius stays in points
        switch (c.kind) {
        case 0: painter_draw_rect(&p, v[0], v[1], v[2], v[3], c.fill_color, c.border_color, c.corner_radius, c.thickness); break;
        case 1: painter_draw_line(&p, v[0], v[1], v[2], v[3], c.fill_color, c.thickness, 0); break;
        case 3: {
            const float rad = v[2], d = std::max(2 * rad, 1.0f);
            // A circle is drawn as a square of side 2 * rad whose corner radius is rad, so it
            // shares the rectangle's fill and border handling.
            painter_draw_rect(&p, v[0] - rad, v[1] - rad, d, d, c.fill_color, c.border_color, rad, c.thickness);
            break;
        }
        case 5: painter_draw_text(&p, v[0], v[1], c.text, c.fill_color); break;
        default: break;
        }
    }
    // The custom procedure runs after the recorded commands, so it paints over them, with the same
    // painter, clip and running count.
    if (b.custom_draw) b.custom_draw(ctx, index, &p, b.custom_draw_data);
}

// Records are drawn in the order they are appended, so the steps below set what covers what within
// a box: shadow, then grid or body, image, text, scrollbars, and last the recorded commands and
// the custom procedure.
static void _emit_box(Emit& e, uint32_t index) {
    UI_Box& b = e.ctx->boxes[index];
    const float* radii = _box_radii(b);
    const float* r = b.rect;
    if ((b.flags & Draw_Shadow) && b.shadow_color[3] > 0) {
        const float blur = b.shadow_blur > 0 ? b.shadow_blur : 6.0f, ext = 2 * blur;
        // The quad is the box grown by the blur on each side and moved by the offset. aux0 holds
        // the total growth, 12 for the default blur of 6, so the box's size is the quad's size
        // less aux0. stroke_quarter carries the blur here instead of a stroke.
        const float q[4] = {r[0] - blur + b.shadow_offset[0], r[1] - blur + b.shadow_offset[1], r[2] + ext, r[3] + ext};
        if (UI_Prim_GPU* p = e.next(b.clip, q, UI_Prim_Kind::Drop_Shadow)) {
            p->aux0[0] = p->aux0[1] = ext;
            quantize_color(b.shadow_color, p->color0);
            p->stroke_quarter = quantize_thickness(blur);
            _set_radii(p, radii);
        }
    }
    if (b.flags & Draw_Canvas_Grid) {
        if (UI_Prim_GPU* p = e.next(b.clip, r, UI_Prim_Kind::Canvas_Grid)) {
            // The grid borrows ordinary box fields: scroll goes to aux0, border_width and the
            // first corner radius go to aux1 with 1 and 28 as defaults. A box with this flag
            // therefore gets no background, border, fill or pin of its own.
            p->aux0[0] = b.scroll[0], p->aux0[1] = b.scroll[1];
            p->aux1[0] = b.border_width > 0 ? b.border_width : 1.0f;
            p->aux1[1] = b.corner_radius[0] > 0 ? b.corner_radius[0] : 28.0f;
            static const float bg[4] = {0.11f, 0.11f, 0.13f, 1.0f}, line[4] = {0.22f, 0.22f, 0.26f, 0.45f};
            quantize_color(b.bg_color[3] > 0 ? b.bg_color : bg, p->color0);
            quantize_color(b.border_color[3] > 0 ? b.border_color : line, p->color1);
        }
    } else {
        const bool pin = (b.flags & Draw_Diamond_Pin) != 0;
        int fill = -1;
        for (int k = 0; k < 8 && fill < 0; ++k)
            if (b.flags & FILL_FLAGS[k]) fill = k;
        const bool bg_visible = (b.flags & Draw_Background) && b.bg_color[3] > 0;
        const bool border_visible = (b.flags & Draw_Border) && b.border_color[3] > 0;
        if (pin || fill >= 0 || bg_visible || border_visible) {
            // The body is a single record, so one kind must win: a pin goes before a special fill,
            // and a fill before the plain rectangle.
            const UI_Prim_Kind kind = pin ? UI_Prim_Kind::Diamond_Pin
                                      : fill >= 0 ? UI_Prim_Kind::SDF_Glyph
                                                  : UI_Prim_Kind::Rect_Box;
            if (UI_Prim_GPU* p = e.next(b.clip, r, kind)) {
                if (!pin && fill >= 0) {
                    p->flags = FILL_NUMBERS[fill];
                    p->aux0[0] = b.scroll[0], p->aux0[1] = b.scroll[1];
                }
                quantize_color(b.bg_color, p->color0);
                // A box drawn just for its border still stores its background colour, so the alpha
                // is cleared to keep the inside empty. Pins and special fills keep the colour even
                // without Draw_Background.
                if (!bg_visible && !pin && fill < 0) p->color0[3] = 0;
                quantize_color(b.border_color, p->color1);
                if (!border_visible) p->color1[3] = 0;
                // A visible border with no width set is given a width of 1, so that it does not
                // vanish.
                p->stroke_quarter = quantize_thickness(
                    border_visible && b.border_width <= 0.0001f ? 1.0f : b.border_width);
                _set_radii(p, radii);
            }
        }
    }
    if (b.flags & Draw_Image) {
        if (UI_Prim_GPU* p = e.next(b.clip, r, UI_Prim_Kind::Textured)) {
            // aux0 stays zero from _next, so the texture rectangle runs from (0, 0) to (1, 1), the
            // whole image.
            p->aux1[0] = p->aux1[1] = 1;
            prim_set_texture_slot(p, b.texture_index);
            if (b.bg_color[3] > 0.0001f) quantize_color(b.bg_color, p->color0);
            else std::memset(p->color0, 255, 4);
            _set_radii(p, radii);
        }
    }
    if ((b.flags & Draw_Text) && !b.text.empty()) _emit_box_text(e, b);
    const bool bar_y = (b.flags & Scroll_Y) && b.max_scroll[1] > 0, bar_x = (b.flags & Scroll_X) && b.max_scroll[0] > 0;
    if (bar_y) _emit_scrollbar(e, b, 1, bar_x);
    if (bar_x) _emit_scrollbar(e, b, 0, bar_y);
    if (b.draw_cmd_count > 0 || b.custom_draw) _replay_draw_cmds(e, b, index);
}

// Writes the frame back to front and returns how many records were filled. Layers run from
// Base_Panels to Toast, and a box whose layer lies outside that range is not visited.
uint32_t _emit_frame_primitives(UI_Context* ctx, UI_Prim_GPU* prims, uint32_t capacity) {
    if (ctx->boxes.empty() && ctx->links.empty()) return 0;
    uint32_t count = 0;
    Emit e{ctx, prims, &count, capacity};
    const uint32_t n = (uint32_t)ctx->boxes.size();
    common::Temp_Scope scope;
    std::pmr::vector<uint32_t> order(scope.allocator());
    order.reserve(n);
    for (int layer = (int)Z_Layer::Base_Panels; layer <= (int)Z_Layer::Toast; ++layer) {
        if (layer == (int)Z_Layer::Node_Wires_Back || layer == (int)Z_Layer::Node_Wires_Front) {
            const bool front = layer == (int)Z_Layer::Node_Wires_Front;
            // Wires go out before the boxes of their own layer, so those boxes cover them. Within
            // a layer, wires keep the order in which they were added.
            for (const UI_Link& l : ctx->links)
                if (l.front == front) _emit_bezier_link_quad(l, ctx->boxes.data(), n, prims, &count, capacity);
        }
        order.clear();
        for (uint32_t i = 0; i < n; ++i)
            if ((int)ctx->boxes[i].z_layer == layer) order.push_back(i);
        // Stable insertion sort by z order: equal orders keep tree order.
        for (size_t i = 1; i < order.size(); ++i) {
            const uint32_t v = order[i];
            const uint16_t z = ctx->boxes[v].z_order;
            size_t j = i;
            while (j > 0 && ctx->boxes[order[j - 1]].z_order > z) order[j] = order[j - 1], --j;
            order[j] = v;
        }
        for (uint32_t i : order) {
            // Once the array is full the rest of the frame is dropped. What was written is the
            // back of the picture, so the topmost layers are the first to be missing.
            if (count >= capacity) return count;
            _emit_box(e, i);
        }
    }
    return count;
}

}  // namespace ui
