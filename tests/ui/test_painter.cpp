// Primitive emission: order, merging, quantisation, text placement, culling,
// capacity, wires, draw commands and the painter, plus scripted frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "test_util.h"
#include "ui/painter.h"
#include "ui/ui_internal.h"

using namespace ui_test;
using ui::UI_Prim_GPU;
using ui::UI_Prim_Kind;

namespace {

// A context with the test font whose box list the test writes by hand; box 0
// is an empty root (index 0 means "none" for wires).
struct Emit_Fixture : ::testing::Test {
    // The harness supplies the font, atlas and theme; the tests use its context without running a
    // frame.
    Harness h;
    std::vector<UI_Prim_GPU> out;

    // Runs before each test and is also called inside loops over cases, so that each case starts
    // from the lone root. It resets boxes, links and draw commands but not the font, so a changed
    // cap height lasts for the whole test.
    void SetUp() override {
        h.ctx.boxes.clear();
        h.ctx.links.clear();
        h.ctx.draw_cmds.clear();
        h.ctx.boxes.emplace_back();
    }
    // Appends a box that is opaque mid grey, which quantises to 127 per channel. The first box
    // added gets index 1. Use the returned reference before adding another box, as growth of the
    // list may move it.
    ui::UI_Box& add(float x, float y, float w, float h_, uint32_t flags, ui::Z_Layer layer = ui::Z_Layer::Base_Panels,
                    uint16_t order = 0) {
        ui::UI_Box& b = h.ctx.boxes.emplace_back();
        b.rect[0] = x, b.rect[1] = y, b.rect[2] = w, b.rect[3] = h_;
        b.flags = flags;
        b.z_layer = layer;
        b.z_order = order;
        b.bg_color[0] = b.bg_color[1] = b.bg_color[2] = 0.5f, b.bg_color[3] = 1;
        return b;
    }
    // Gives the emitter a zeroed buffer of the requested capacity, then trims it to the number
    // written, so out.size() and the returned count agree.
    uint32_t emit(uint32_t capacity = 4096) {
        out.assign(capacity, UI_Prim_GPU{});
        uint32_t n = ui::_emit_frame_primitives(&h.ctx, out.data(), capacity);
        out.resize(n);
        return n;
    }
    // The painter writes straight into dst and counts through the caller's variable. The vector
    // must not be resized while the painter is in use, and its size is the capacity.
    ui::Painter painter(std::vector<UI_Prim_GPU>* dst, uint32_t* count) {
        ui::Painter p;
        p.ctx = &h.ctx;
        p.prims = dst->data();
        p.count = count;
        p.capacity = (uint32_t)dst->size();
        return p;
    }
};

UI_Prim_Kind kind(const UI_Prim_GPU& p) { return (UI_Prim_Kind)p.kind; }
// Curves reuse the four radius bytes as two 16-bit values, low byte first: number 0 is the tangent
// and number 1 the dash period, both in sixteenths of a point. A tangent of 50 is 800, stored as
// the bytes 0x20 and 0x03.
uint16_t curve_u16(const UI_Prim_GPU& p, int which) {
    return (uint16_t)(p.radii_half[which * 2] | (p.radii_half[which * 2 + 1] << 8));
}

}  // namespace

// Pins the byte offsets of the primitive record. The last field starts at 62 and fills the record
// to 64, so adding or reordering fields shifts the layout and fails here.
TEST(UiPrimLayout, RecordMatchesTheSharedLayout) {
    EXPECT_EQ(sizeof(UI_Prim_GPU), 64u);
    EXPECT_EQ(alignof(UI_Prim_GPU), 16u);
    EXPECT_EQ(offsetof(UI_Prim_GPU, clip_rect), 32u);
    EXPECT_EQ(offsetof(UI_Prim_GPU, color0), 48u);
    EXPECT_EQ(offsetof(UI_Prim_GPU, radii_half), 56u);
    EXPECT_EQ(offsetof(UI_Prim_GPU, stroke_quarter), 60u);
    EXPECT_EQ(offsetof(UI_Prim_GPU, kind), 61u);
    EXPECT_EQ(offsetof(UI_Prim_GPU, flags), 62u);
}

// The four conversions differ in scale and rounding. Colour multiplies by 255 and truncates, so
// 0.5 becomes 127. Radius counts halves, thickness quarters and the last sixteenths, and these
// round to nearest: 1.3 gives 2.6 and so 3, 5.2 and so 5, 20.8 and so 21. Negative numbers and NaN
// become 0, and large values stop at the top of the type.
TEST(UiPrimQuantise, BytesClampThenTruncate) {
    struct Case {
        float v;
        uint8_t colour, radius, thickness;
        uint16_t sixteenth;
    } cases[] = {
        {0.0f, 0, 0, 0, 0},        {0.5f, 127, 1, 2, 8},     {1.3f, 255, 3, 5, 21},
        {3.2f, 255, 6, 13, 51},    {-2.0f, 0, 0, 0, 0},      {200.0f, 255, 255, 255, 3200},
        {5000.0f, 255, 255, 255, 65535}, {NAN, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::quantize_unorm8(c.v), c.colour) << c.v;
        EXPECT_EQ(ui::quantize_radius(c.v), c.radius) << c.v;
        EXPECT_EQ(ui::quantize_thickness(c.v), c.thickness) << c.v;
        EXPECT_EQ(ui::quantize_sixteenth(c.v), c.sixteenth) << c.v;
    }
}

// The flags field holds the low 16 bits of a slot and the remaining byte is kept elsewhere in the
// record. Slot 70000 leaves 70000 - 65536 = 4464 in flags, so reading flags alone would give the
// wrong texture. The largest slot tried fills 24 bits.
TEST(UiPrimQuantise, TextureSlotsAbove16BitsKeepTheirHighByte) {
    const uint32_t slots[] = {0, 7, 65535, 65536, 70000, 0xFFFFFF};
    for (uint32_t s : slots) {
        UI_Prim_GPU p{};
        ui::prim_set_texture_slot(&p, s);
        EXPECT_EQ(ui::prim_texture_slot(p), s);
        EXPECT_EQ(p.flags, s & 0xFFFF);
    }
}

// Each item has its own red value, so the emitted bytes spell out the drawing order. The boxes are
// added in an order that differs from the expected one.
TEST_F(Emit_Fixture, OrderFollowsLayersThenZOrderThenTree) {
    add(0, 0, 10, 10, ui::Draw_Background, ui::Z_Layer::Popup_Level_0).bg_color[0] = 0.1f;            // 1
    add(0, 0, 10, 10, ui::Draw_Background, ui::Z_Layer::Base_Panels, 5).bg_color[0] = 0.2f;          // 2
    add(0, 0, 10, 10, ui::Draw_Background, ui::Z_Layer::Base_Panels, 2).bg_color[0] = 0.3f;          // 3
    add(0, 0, 10, 10, ui::Draw_Background, ui::Z_Layer::Base_Panels, 2).bg_color[0] = 0.4f;          // 4
    add(0, 0, 10, 10, ui::Draw_Background, ui::Z_Layer::Node_Cards).bg_color[0] = 0.5f;              // 5
    add(0, 0, 10, 10, ui::Draw_Background, ui::Z_Layer::Node_Backdrops).bg_color[0] = 0.6f;          // 6
    ui::UI_Link back, front;
    back.end[0] = 100, back.start_color[3] = 1, back.start_color[0] = 0.7f;
    front = back, front.front = true, front.start_color[0] = 0.8f;
    // The front wire is submitted first on purpose: its place is decided by the front flag, not by
    // the order of submission.
    ui::draw_bezier_link(&h.ctx, front);
    ui::draw_bezier_link(&h.ctx, back);
    ASSERT_EQ(emit(), 8u);
    // Red bytes in emission order: layer 0 by z order (2, 2 in tree order, then
    // 5), backdrops, back wire, cards, front wire, popup.
    const uint8_t expected[] = {76, 102, 51, 153, 178, 127, 204, 25};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i].color0[0], expected[i]) << i;
}

// A box with several fill or border flags must still yield a single primitive. The table fixes
// which fill wins when flags are combined: the grid over a plain background, the hue bar over the
// swatch, and the hue wheel over the value bar.
TEST_F(Emit_Fixture, FillAndBorderMergeIntoOnePrimitive) {
    using namespace ui;
    // Thickness is in quarters of a point: 2 becomes 8 and 1.3 becomes 5. A border flag with width
    // 0 still draws at one point, stored as 4. Without the background flag the fill alpha is
    // written as 0, even though the box colour is opaque.
    struct Case {
        const char* name;
        uint32_t flags;
        float bg_alpha, border_alpha, border_width;
        UI_Prim_Kind kind;
        uint8_t colour0_alpha, colour1_alpha, thickness;
        uint16_t fill;
    } cases[] = {
        {"background and border", Draw_Background | Draw_Border, 1, 1, 2, UI_Prim_Kind::Rect_Box, 255, 255, 8, 0},
        {"border only", Draw_Border, 1, 1, 1.3f, UI_Prim_Kind::Rect_Box, 0, 255, 5, 0},
        {"border without width", Draw_Border, 1, 1, 0, UI_Prim_Kind::Rect_Box, 0, 255, 4, 0},
        {"invisible border", Draw_Background | Draw_Border, 1, 0, 2, UI_Prim_Kind::Rect_Box, 255, 0, 8, 0},
        {"grid wins over background", Draw_Canvas_Grid | Draw_Background, 1, 0, 0, UI_Prim_Kind::Canvas_Grid, 255, 114, 0, 0},
        {"hue bar and swatch", Fill_Hue_Bar | Fill_Swatch, 0, 0, 0, UI_Prim_Kind::SDF_Glyph, 0, 0, 0, 1},
        {"value bar", Fill_Value_Bar, 1, 0, 0, UI_Prim_Kind::SDF_Glyph, 255, 0, 0, 13},
        {"hue wheel", Fill_Hue_Wheel | Fill_Value_Bar, 1, 0, 0, UI_Prim_Kind::SDF_Glyph, 255, 0, 0, 12},
        {"pin without background flag", Draw_Diamond_Pin, 1, 0, 0, UI_Prim_Kind::Diamond_Pin, 255, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        ui::UI_Box& b = add(10, 10, 40, 20, c.flags);
        b.bg_color[3] = c.bg_alpha, b.border_color[3] = c.border_alpha, b.border_width = c.border_width;
        // The first scroll value doubles as a parameter for the special fills and the canvas grid,
        // which must pass it on in aux0. Plain rectangles are not checked for it.
        b.scroll[0] = 0.25f;
        ASSERT_EQ(emit(), 1u) << c.name;
        EXPECT_EQ(kind(out[0]), c.kind) << c.name;
        EXPECT_EQ(out[0].color0[3], c.colour0_alpha) << c.name;
        EXPECT_EQ(out[0].color1[3], c.colour1_alpha) << c.name;
        if (c.kind != UI_Prim_Kind::Canvas_Grid) EXPECT_EQ(out[0].stroke_quarter, c.thickness) << c.name;
        EXPECT_EQ(out[0].flags, c.fill) << c.name;
        if (c.kind == UI_Prim_Kind::SDF_Glyph || c.kind == UI_Prim_Kind::Canvas_Grid) EXPECT_FLOAT_EQ(out[0].aux0[0], 0.25f);
    }
}

// One box with three flags emits its shadow first, then the background, then the image, so that
// later parts cover earlier ones.
TEST_F(Emit_Fixture, PerBoxStepsShadowImageAndRadii) {
    ui::UI_Box& b = add(10, 20, 40, 30, ui::Draw_Shadow | ui::Draw_Background | ui::Draw_Image);
    b.shadow_color[3] = 0.5f, b.shadow_offset[1] = 2;
    b.corner_radius[0] = b.corner_radius[1] = b.corner_radius[2] = b.corner_radius[3] = 3.2f;
    b.texture_index = 70000;
    ASSERT_EQ(emit(), 3u);
    EXPECT_EQ(kind(out[0]), UI_Prim_Kind::Drop_Shadow);
    // The shadow reaches 6 beyond the box on each side and is shifted by its offset: x is 10 - 6 =
    // 4, y is 20 + 2 - 6 = 16, and the width is 40 + 12 = 52.
    EXPECT_FLOAT_EQ(out[0].pos[0], 4); EXPECT_FLOAT_EQ(out[0].pos[1], 16);
    EXPECT_FLOAT_EQ(out[0].size[0], 52); EXPECT_FLOAT_EQ(out[0].aux0[0], 12);
    EXPECT_EQ(out[0].stroke_quarter, 24);
    EXPECT_EQ(out[0].radii_half[2], 6);
    EXPECT_EQ(kind(out[1]), UI_Prim_Kind::Rect_Box);
    EXPECT_EQ(kind(out[2]), UI_Prim_Kind::Textured);
    EXPECT_EQ(ui::prim_texture_slot(out[2]), 70000u);
    EXPECT_EQ(out[2].color0[0], 127);  // the background tints the image
    EXPECT_FLOAT_EQ(out[2].aux1[0], 1);
    // Resolved radii win when any is set.
    b.corner_radius_resolved[1] = 8;
    emit();
    EXPECT_EQ(out[1].radii_half[0], 0);
    EXPECT_EQ(out[1].radii_half[1], 16);
}

// The box covers 20 to 60 across and 20 to 40 down. Four zeros mean no clip at all rather than an
// empty one. Otherwise a clip needs a positive width and height, and merely touching the box is
// enough for it to be drawn.
TEST_F(Emit_Fixture, ClipCullingTable) {
    struct Case {
        float clip[4];
        bool drawn;
    } cases[] = {
        {{0, 0, 0, 0}, true},           // unclipped
        {{20, 20, 20, 60}, false},      // no width
        {{20, 20, 60, 10}, false},      // inverted
        {{60, 20, 100, 40}, true},      // touches the right edge
        {{60.5f, 20, 100, 40}, false},  // beyond it
        {{0, 0, 20, 20}, true},         // touches the top-left corner
        {{-100, -100, -1, 200}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        std::memcpy(add(20, 20, 40, 20, ui::Draw_Background).clip, c.clip, sizeof c.clip);
        EXPECT_EQ(emit(), c.drawn ? 1u : 0u) << c.clip[0] << "," << c.clip[1] << "," << c.clip[2] << "," << c.clip[3];
        if (c.drawn) EXPECT_FLOAT_EQ(out[0].clip_rect[2], c.clip[2]);
    }
}

// When the buffer is full, further primitives are dropped and those already written stay. A
// capacity of 0 is allowed and writes nothing.
TEST_F(Emit_Fixture, CapacityKeepsTheFirstPrimitivesInOrder) {
    for (int i = 0; i < 5; ++i) add((float)i * 10, 0, 5, 5, ui::Draw_Background);
    EXPECT_EQ(emit(2), 2u);
    EXPECT_FLOAT_EQ(out[0].pos[0], 0);
    EXPECT_FLOAT_EQ(out[1].pos[0], 10);
    EXPECT_EQ(emit(0), 0u);
    h.ctx.boxes.clear();
    EXPECT_EQ(emit(), 0u);  // no boxes and no links: nothing at all
}

// With no tangent given, its length is derived from the distance between the ends. Half the
// horizontal distance is used, held between 40 and 220: 100 gives 50, 1000 gives 220 and 10 gives
// 40. A purely vertical wire of 200 gives 70. A nonzero tangent is taken as it is.
TEST_F(Emit_Fixture, WireTangentsQuadAndClip) {
    struct Case {
        float x0, y0, x1, y1, tangent;
        float expected_tangent;
    } cases[] = {
        {0, 0, 100, 0, 0, 50},  {0, 0, 1000, 0, 0, 220}, {0, 0, 10, 0, 0, 40},
        {0, 0, 0, 200, 0, 70},  {0, 0, 30, 0, 12, 12},
    };
    for (const Case& c : cases) {
        SetUp();
        ui::UI_Link l;
        l.start[0] = c.x0, l.start[1] = c.y0, l.end[0] = c.x1, l.end[1] = c.y1, l.tangent_length = c.tangent;
        l.start_color[3] = l.end_color[3] = 1;
        ui::draw_bezier_link(&h.ctx, l);
        ASSERT_EQ(emit(), 1u);
        const UI_Prim_GPU& p = out[0];
        EXPECT_EQ(kind(p), UI_Prim_Kind::Bezier_Curve);
        EXPECT_EQ(curve_u16(p, 0), (uint16_t)(c.expected_tangent * 16 + 0.5f)) << c.x1 << "," << c.y1;
        EXPECT_EQ(curve_u16(p, 1), 0);
        EXPECT_EQ(p.stroke_quarter, 10);  // default thickness 2.5
        // Margin max(2 x 2.5 + 4, 8) = 9 around the control points' x and the ends' y.
        const float min_x = std::min({c.x0, c.x1, c.x0 + c.expected_tangent, c.x1 - c.expected_tangent}) - 9;
        // Short wires bulge past their ends, so the control points widen the quad. For ends at 0
        // and 10 with a tangent of 40 they lie at 40 and -30, which puts the left edge at -30 - 9
        // = -39.
        EXPECT_FLOAT_EQ(p.pos[0], min_x);
        EXPECT_FLOAT_EQ(p.pos[1], std::min(c.y0, c.y1) - 9);
        // The end points are stored relative to the quad's corner, aux0 for the start and aux1 for
        // the end.
        EXPECT_FLOAT_EQ(p.aux0[0], c.x0 - min_x);
        EXPECT_FLOAT_EQ(p.aux1[1], c.y1 - p.pos[1]);
    }
    // Box ends, a clip box and an empty clip.
    SetUp();
    add(0, 0, 20, 20, 0);
    add(200, 100, 20, 20, 0);
    ui::UI_Box& clip = add(0, 0, 300, 200, 0);
    ui::UI_Link l;
    // Nonzero box indices replace the explicit end points with box centres, here (10, 10) and
    // (210, 110). The dash period of 6 is stored as 6 x 16 = 96.
    l.start_box = 1, l.end_box = 2, l.clip_box = 3, l.dash_period = 6, l.thickness = 1;
    ui::draw_bezier_link(&h.ctx, l);
    ASSERT_EQ(emit(), 1u);
    EXPECT_FLOAT_EQ(out[0].aux0[0] + out[0].pos[0], 10);
    EXPECT_FLOAT_EQ(out[0].aux1[1] + out[0].pos[1], 110);
    EXPECT_FLOAT_EQ(out[0].clip_rect[2], 300);
    EXPECT_EQ(curve_u16(out[0], 1), 96);
    // The clip box contributes its rectangle cut down by its own clip. 0 to 300 and 400 to 500
    // share nothing, so the wire is dropped. The reference is still good because this was the last
    // box added.
    clip.clip[0] = 400, clip.clip[1] = 0, clip.clip[2] = 500, clip.clip[3] = 100;  // no overlap with the rect
    EXPECT_EQ(emit(), 0u);
}

// A set cap height makes the baseline predictable: the capitals are centred in the box, so it lies
// at 50 + (30 + 10) / 2 = 70.
TEST_F(Emit_Fixture, TextBaselineInsetAndAlignment) {
    h.ctx.font.cap_height = 10;
    const ui::Shaped_Text st = ui::shape_text(&h.ctx.atlas, &h.ctx.font, "Hi", nullptr);
    ASSERT_GT(st.glyph_count, 0);
    // Alignment 0 is left, 1 centre and 2 right. Clickable text gets an inset of 10 on a side
    // without padding, and a given padding replaces that inset instead of adding to it: a left
    // padding of 4 starts the line at 104, not 114.
    struct Case {
        uint32_t flags;
        uint8_t align;
        float pad_left, pad_right;
        float expected_x;  // of the line start
    } cases[] = {
        {ui::Draw_Text, 0, 0, 0, 100},
        {ui::Draw_Text | ui::Clickable, 0, 0, 0, 110},
        {ui::Draw_Text | ui::Clickable, 0, 4, 0, 104},
        {ui::Draw_Text | ui::Clickable, 2, 0, 0, 100 + 80 - 10 - st.width},
        {ui::Draw_Text, 2, 0, 6, 100 + 80 - 6 - st.width},
        {ui::Draw_Text, 1, 0, 0, 100 + (80 - st.width) / 2},
    };
    for (const Case& c : cases) {
        SetUp();
        ui::UI_Box& b = add(100, 50, 80, 30, c.flags);
        b.text = "Hi";
        b.text_align = c.align;
        b.padding[3] = c.pad_left, b.padding[1] = c.pad_right;
        b.bg_color[3] = 0;
        ASSERT_EQ(emit(), (uint32_t)st.glyph_count);
        const ui::Shaped_Glyph& g = st.glyphs[0];
        // The glyph's offset and bearing are added to the line start in x but subtracted from the
        // baseline in y, which is why the vertical check below adds them back.
        EXPECT_FLOAT_EQ(out[0].pos[0], c.expected_x + g.position[0] + g.bearing[0]) << int(c.align);
        // One line, cap height 10 in a 30-point box: baseline at y + 20.
        EXPECT_FLOAT_EQ(out[0].pos[1] + g.position[1] + g.bearing[1], 70);
        EXPECT_EQ(out[0].color0[0], 242);  // default text colour
        EXPECT_EQ(kind(out[0]), UI_Prim_Kind::Text_Glyph);
    }
    // Two lines: centred block of 2 line heights, baselines one line apart.
    SetUp();
    // The line break produces no primitive, so two glyphs are expected. With more than one line,
    // the block is centred by line height and the first baseline lies one ascent below its top;
    // cap height is not used.
    ui::UI_Box& b = add(0, 0, 200, 100, ui::Draw_Text);
    b.text = "H\nH";
    ASSERT_EQ(emit(), 2u);
    const float L = h.ctx.font.line_height > 0 ? h.ctx.font.line_height : h.ctx.font.ascent + h.ctx.font.descent;
    EXPECT_NEAR(out[1].pos[1] - out[0].pos[1], L, 1e-4);
    const ui::Shaped_Text hs = ui::shape_text(&h.ctx.atlas, &h.ctx.font, "H", nullptr);
    EXPECT_NEAR(out[0].pos[1] + hs.glyphs[0].position[1] + hs.glyphs[0].bearing[1], (100 - 2 * L) / 2 + h.ctx.font.ascent,
                1e-4);
    // Clip_Content clips glyphs to the rect.
    SetUp();
    // Eight letters do not fit in a width of 8. Glyphs wholly outside are culled, which lowers the
    // count, and the remaining ones carry the box's right edge as their clip.
    ui::UI_Box& c = add(0, 0, 8, 30, ui::Draw_Text | ui::Clip_Content);
    c.text = "HHHHHHHH";
    emit();
    EXPECT_LT(out.size(), 8u);
    for (const UI_Prim_GPU& p : out) EXPECT_FLOAT_EQ(p.clip_rect[2], 8);
}

// Writes through one painter into eight slots, so the count carries over from call to call and
// each result is found at the next index.
TEST_F(Emit_Fixture, PainterOperations) {
    std::vector<UI_Prim_GPU> dst(8);
    uint32_t n = 0;
    ui::Painter p = painter(&dst, &n);
    ui::painter_draw_rect(&p, 0, 0, 0, 10, 0xFFFFFFFF, 0, 2, 0);        // no width
    ui::painter_draw_rect(&p, 0, 0, 10, 10, 0xFFFFFF00, 0xFFFFFFFF, 2, 0);  // invisible fill, no border
    EXPECT_EQ(n, 0u);
    // Packed colours are read as red, green, blue, alpha from the highest byte down, so 0x10203040
    // has red 0x10 and alpha 0x40.
    ui::painter_draw_rect(&p, 1, 2, 10, 10, 0x10203040, 0xFFFFFFFF, 3.2f, 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(dst[0].color0[0], 0x10); EXPECT_EQ(dst[0].color0[3], 0x40);
    EXPECT_EQ(dst[0].color1[3], 0);  // border written as 0 without thickness
    EXPECT_EQ(dst[0].radii_half[3], 6);
    ui::painter_draw_line(&p, 10, 20, 110, 20, 0xFF0000FF, 0, 0);
    ASSERT_EQ(n, 2u);
    const UI_Prim_GPU& line = dst[1];
    EXPECT_EQ(kind(line), UI_Prim_Kind::Bezier_Curve);
    EXPECT_FLOAT_EQ(line.pos[0], 10 - 8);  // margin max(2 x 1.5 + 4, 8)
    EXPECT_FLOAT_EQ(line.size[1], 16);
    EXPECT_EQ(curve_u16(line, 0), 1);  // straight
    EXPECT_EQ(line.stroke_quarter, 6);
    const float a[4] = {1, 0, 0, 1}, b[4] = {0, 0, 1, 0.5f};
    ui::painter_draw_checkerboard_gradient_span(&p, 0, 0, 50, 10, a, b, 2);
    EXPECT_EQ(dst[2].flags, 2); EXPECT_FLOAT_EQ(dst[2].aux0[0], -1); EXPECT_EQ(dst[2].color1[3], 127);
    ui::painter_draw_lut_curve_1d(&p, 0, 0, 64, 32, 0.1f, 0.9f, 1, -1, 0xFFFFFFFF, 0x80808080, 1.5f);
    EXPECT_EQ(kind(dst[3]), UI_Prim_Kind::LUT_Curve_1D);
    EXPECT_FLOAT_EQ(dst[3].aux1[1], -1);
    EXPECT_EQ(dst[3].stroke_quarter, 6);
    // An explicit clip replaces the painter's; the capacity stops writing.
    const float clip[4] = {0, 0, 5, 5};
    // The rectangle starts at 50 and its clip ends at 5, so it is culled and takes no slot.
    ui::painter_draw_rect(&p, 50, 50, 10, 10, 0xFFFFFFFF, 0, 0, 0, clip);
    EXPECT_EQ(n, 4u);
    ui::painter_draw_text(&p, 0, 0, "", 0xFFFFFFFF);
    EXPECT_EQ(n, 4u);
    // Eight glyphs meet four free slots. The first four are written and the count stops at 8, the
    // size of the buffer.
    ui::painter_draw_text(&p, 0, 0, "ABCDEFGH", 0xFFFFFFFF);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(kind(dst[7]), UI_Prim_Kind::Text_Glyph);
}

// EXPECT_DEATH runs each statement in a child process, so the abort does not end the test run. Its
// second argument is a regular expression, hence the escaped bracket. The line call reports the
// bezier function's name because it draws through it.
TEST(UiPainterDeath, MissingPainterStops) {
    EXPECT_DEATH(ui::painter_draw_rect(nullptr, 0, 0, 1, 1, 0xFFFFFFFF, 0, 0, 0), "Painter is required");
    EXPECT_DEATH(ui::painter_draw_line(nullptr, 0, 0, 1, 1, 0xFFFFFFFF, 0, 0), "painter_draw_bezier\\] Painter is required");
    ui::Painter p;
    EXPECT_DEATH(ui::painter_draw_text(&p, 0, 0, "a", 0xFFFFFFFF), "UI Context is required");
}

namespace {
// Stores what the callback sees as seven floats: box index, content origin, content size, right
// edge of the clip, and the number of primitives already written. The data pointer must be a float
// vector that outlives the emission.
void record_custom(ui::UI_Context*, uint32_t box, ui::Painter* p, void* data) {
    auto* seen = (std::vector<float>*)data;
    seen->assign({(float)box, p->content_origin[0], p->content_origin[1], p->content_size[0], p->content_size[1],
                  p->clip[2], (float)*p->count});
}
}  // namespace

// Commands recorded for a box are replayed relative to its content area, with the normalised part
// scaled by the content size and the pixel part added. For the rectangle, x is 120 + 0.5 x 160 + 1
// = 201 and the width is 0.25 x 160 + 3 = 43.
TEST_F(Emit_Fixture, DrawCommandsReplayBeforeTheCustomDraw) {
    ui::UI_Box& b = add(100, 50, 200, 100, 0);
    b.padding[0] = 10, b.padding[1] = 20, b.padding[2] = 10, b.padding[3] = 20;  // content 160 x 80 at (120, 60)
    const float norm[4] = {0.5f, 0.5f, 0.25f, 0.5f}, px_[4] = {1, 2, 3, 4};
    ui::box_draw_rect_norm(&h.ctx, 1, norm, px_, 0xFFFFFFFF, 0, 0, 0);
    // The centre (1, 0) is the top-right corner of the content, x = 280. A circle is emitted as a
    // square of twice the radius, 10 wide from x = 275, with corner radii of 5 stored as 10
    // halves.
    const float c_norm[2] = {1, 0}, c_px[2] = {0, 0};
    ui::box_draw_circle_norm(&h.ctx, 1, c_norm, c_px, 5, 0xFFFFFFFF, 0, 0);
    ui::Box_Draw_Cmd line;
    line.kind = 1, line.pixel[0] = 0, line.pixel[1] = 0, line.pixel[2] = 10, line.pixel[3] = 0, line.fill_color = 0xFFFFFFFF;
    ui::_append_box_draw_cmd(&h.ctx, 1, line);
    std::vector<float> seen;
    ui::box_equip_custom_draw(&h.ctx, 1, record_custom, &seen);
    ASSERT_EQ(emit(), 3u);
    EXPECT_FLOAT_EQ(out[0].pos[0], 120 + 80 + 1);
    EXPECT_FLOAT_EQ(out[0].pos[1], 60 + 40 + 2);
    EXPECT_FLOAT_EQ(out[0].size[0], 40 + 3);
    EXPECT_FLOAT_EQ(out[0].size[1], 40 + 4);
    EXPECT_FLOAT_EQ(out[1].pos[0], 280 - 5);
    EXPECT_FLOAT_EQ(out[1].size[0], 10);
    EXPECT_EQ(out[1].radii_half[0], 10);
    EXPECT_FLOAT_EQ(out[2].aux0[0] + out[2].pos[0], 120);
    // The unclipped box gets the large clip; the custom draw runs last.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0], 1); EXPECT_EQ(seen[1], 120); EXPECT_EQ(seen[2], 60); EXPECT_EQ(seen[3], 160); EXPECT_EQ(seen[4], 80);
    // A count of 3 shows that the three recorded commands had already been written when the
    // callback ran.
    EXPECT_EQ(seen[5], 4096); EXPECT_EQ(seen[6], 3);
    EXPECT_DEATH(ui::box_draw_rect_norm(&h.ctx, 99, norm, px_, 0, 0, 0, 0), "box_draw_rect_norm\\] box_idx out of bounds");
}

// --- scripted frames ---------------------------------------------------------------

TEST(UiEmitFrames, DragBadgeFollowsTheMouseWithASwatch) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        leaf(ctx, "swatch", 40, 20);
        const float rgba[4] = {1, 0.5f, 0.25f, 1};
        ui::drag_drop_source_begin(ctx, "COLOR_RGBA", rgba, sizeof rgba, "");
        ui::box_end(ctx);
    });
    h.frame();
    h.press_at(10, 10);
    h.move(40, 60);
    ASSERT_TRUE(h.ctx.drag.active);
    // Copied because the context's list is rebuilt by the later move, while these checks refer to
    // the first drag position.
    const std::vector<UI_Prim_GPU> prims(h.ctx.prims.begin(), h.ctx.prims.end());
    // The badge and its swatch are the last primitives (badge layer).
    ASSERT_GE(prims.size(), 3u);
    // Counted from the end, the badge background is third, the colour fill second and the outline
    // last, so the check does not depend on how much the rest of the tree emits.
    const UI_Prim_GPU& badge = prims[prims.size() - 3];
    EXPECT_FLOAT_EQ(badge.pos[0], 40 + 14); EXPECT_FLOAT_EQ(badge.pos[1], 60 + 14);
    EXPECT_FLOAT_EQ(badge.size[0], 32); EXPECT_FLOAT_EQ(badge.size[1], 24);
    const UI_Prim_GPU& swatch = prims[prims.size() - 2];
    EXPECT_EQ(kind(swatch), UI_Prim_Kind::SDF_Glyph);
    EXPECT_EQ(swatch.flags, 2);
    EXPECT_FLOAT_EQ(swatch.pos[0], 54 + 8); EXPECT_FLOAT_EQ(swatch.pos[1], 74 + 4);
    EXPECT_EQ(swatch.color0[1], 127);
    EXPECT_EQ(prims.back().stroke_quarter, 4);  // the swatch outline
    h.move(80, 90);
    EXPECT_FLOAT_EQ(h.ctx.prims[h.ctx.prims.size() - 3].pos[0], 94);
}

TEST(UiEmitFrames, HoveredScrollerThumbThickens) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::scroll_area_begin(ctx, "area", px(200), px(100), 0, 0, 0, 0, 0, nullptr);
        leaf(ctx, "content", 180, 400);
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    // The thumb has no label to look up, so it is recognised by its place near the right edge and
    // its narrow, tall shape. If nothing matches, a zeroed primitive is returned and the size
    // checks fail.
    auto thumb = [&]() {
        for (const UI_Prim_GPU& p : h.ctx.prims)
            if (p.pos[0] > 150 && p.size[1] >= 20 && p.size[0] < 10) return p;
        return UI_Prim_GPU{};
    };
    h.move(400, 400);
    const float th = h.ctx.theme.scrollbar_thickness;
    // Away from the pointer the thumb is 2 thinner than the theme's thickness, but at least 3. It
    // shrinks towards the right edge, so its x depends on the reduced width.
    EXPECT_FLOAT_EQ(thumb().size[0], std::max(th - 2, 3.0f));
    EXPECT_FLOAT_EQ(thumb().pos[0], 200 - h.ctx.theme.scrollbar_edge_inset - std::max(th - 2, 3.0f));
    // In proportion the thumb would be 98 x 98 / 400, about 24, so the minimum of 28 applies.
    EXPECT_FLOAT_EQ(thumb().size[1], 28);  // max(98 x 98 / 400, minimum 28)
    h.move(196, 10);
    EXPECT_FLOAT_EQ(thumb().size[0], th);
}

// The tooltip box is added by the library, not by the callback, so the test finds it by its
// internal label.
TEST(UiEmitFrames, AutomaticTooltipIsDrawn) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        uint32_t b = leaf(ctx, "tipped", 100, 20);
        ui::box_set_tooltip(ctx, b, "Tip");
        ui::signal_from_box(ctx, b);
        ui::box_end(ctx);
    });
    h.move(10, 10);
    h.move(12, 10);
    const ui::UI_Box* tip = h.box("##AutoNextTooltipBox");
    ASSERT_NE(tip, nullptr);
    int glyphs_inside = 0;
    bool background = false;
    for (const UI_Prim_GPU& p : h.ctx.prims) {
        // The background is recognised by starting exactly at the tooltip's corner. Glyphs count
        // only if they lie wholly inside its rectangle, which gives one for each letter of the
        // text and shows that the box was sized to hold it.
        if (p.pos[0] == tip->rect[0] && p.pos[1] == tip->rect[1] && kind(p) == UI_Prim_Kind::Rect_Box) background = true;
        if (kind(p) == UI_Prim_Kind::Text_Glyph && p.pos[0] >= tip->rect[0] && p.pos[0] + p.size[0] <= tip->rect[0] + tip->rect[2] &&
            p.pos[1] >= tip->rect[1] && p.pos[1] + p.size[1] <= tip->rect[1] + tip->rect[3])
            ++glyphs_inside;
    }
    EXPECT_TRUE(background);
    EXPECT_EQ(glyphs_inside, 3);
}
