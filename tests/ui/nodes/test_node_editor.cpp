// The node editor as a user drives it: scripted mouse and keyboard frames over
// a material graph, checking what the graph and its view hold afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph_builder.h"
#include "harness.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "test_util.h"
#include "ui/font.h"
#include "ui/nodes/node_editor.h"
#include "ui/painter.h"
#include "ui/widgets.h"

using namespace ui_nodes;
using namespace ui_nodes_test;
using nodes::Node_Handle;
using nodes::Socket_Handle;
using ui_test::Button;
using ui_test::Harness;

namespace {

std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }

// One material graph in one editor, drawn in a 1000 x 700 window.
struct Editor {
    nodes::Node_Graph graph;
    Graph_UI_Context gui;
    Node_Editor_Changes any;  // changes of every frame since `reset_changes`
    std::vector<Texture_Catalog_Entry> catalog;
    Harness h;

    Editor()
        : graph(nodes::graph_create(heap())),
          gui(graph_ui_context_create(heap())),
          h([this](ui::UI_Context* ctx) { build(ctx); }, 1000, 700) {
        h.capture_output = false;
    }
    ~Editor() { graph_ui_context_destroy(&gui); }

    void build(ui::UI_Context* ctx) {
        ui_test::root_begin(ctx);
        gui.texture_catalog = catalog;
        const Node_Editor_Changes c = node_editor_draw(ctx, &graph, &gui, "MaterialNodeEditor_0");
        gui.texture_catalog = {};
        any.graph_changed |= c.graph_changed;
        any.values_changed |= c.values_changed;
        ui::box_end(ctx);
    }

    Node_Handle add(const nodes::Node_Schema& schema, float x, float y) {
        const Node_Handle n = nodes::node_instantiate(&graph, &schema);
        graph_ui_sync(&graph, &gui);
        gui.nodes[n].pos[0] = x, gui.nodes[n].pos[1] = y;
        gui.layout_done = true;
        return n;
    }

    // Zoom 1, no pan, then frames enough for pins to settle on their boxes.
    void settle() {
        gui.zoom = gui.target_zoom = 1;
        gui.pan[0] = gui.pan[1] = 0;
        h.frames(3);
        any = {};
    }

    const Pin_UI& pin_in(Node_Handle n, std::string_view id) { return gui.pins[in(&graph, n, id)]; }
    const Pin_UI& pin_out(Node_Handle n, std::string_view id) { return gui.pins[out(&graph, n, id)]; }

    int live_nodes_of(nodes::Node_Type_Id type) const {
        int k = 0;
        for (const nodes::Node& n : graph.nodes) k += n.handle != nodes::INVALID_NODE && n.type_id == type;
        return k;
    }

    const ui::UI_Box* box_with_prefix(std::string_view prefix) const {
        for (const ui::UI_Box& b : h.ctx.boxes)
            if (b.label.substr(0, prefix.size()) == prefix) return &b;
        return nullptr;
    }

    // The box of a label inside one node's card (labels repeat across cards).
    const ui::UI_Box* box_in_card(Node_Handle n, std::string_view label) const {
        const float* pos = gui.nodes[n].pos;
        const float x0 = gui.canvas_rect.min[0] + (pos[0] + gui.pan[0]) * gui.zoom;
        const float y0 = gui.canvas_rect.min[1] + (pos[1] + gui.pan[1]) * gui.zoom;
        const float x1 = x0 + gui.nodes[n].size[0] * gui.zoom, y1 = y0 + gui.nodes[n].size[1] * gui.zoom;
        for (const ui::UI_Box& b : h.ctx.boxes)
            if ((b.label == label || ui::label_display_text(b.label) == label) && b.rect[0] >= x0 - 1 &&
                b.rect[0] <= x1 && b.rect[1] >= y0 - 1 && b.rect[1] <= y1)
                return &b;
        return nullptr;
    }

    void click_box(const ui::UI_Box* b) {
        ASSERT_NE(b, nullptr);
        h.click(b->rect[0] + b->rect[2] * 0.5f, b->rect[1] + b->rect[3] * 0.5f);
    }
};

// The canvas point under a screen point.
std::array<float, 2> canvas_point(const Graph_UI_Context& gui, float x, float y) {
    return {(x - gui.canvas_rect.min[0]) / gui.zoom - gui.pan[0], (y - gui.canvas_rect.min[1]) / gui.zoom - gui.pan[1]};
}

constexpr nodes::Node_Type_Id REROUTE = nodes::node_type_id("core", "reroute");

}  // namespace

// ---------------------------------------------------------------------------

TEST(NodeCanvas, WheelZoomKeepsThePointUnderTheMouseAndPansWithTheMiddleButton) {
    Editor e;
    e.add(nodes::CORE_MATH_SCHEMA, 100, 100);
    e.settle();
    e.h.move(400, 300);
    const auto before = canvas_point(e.gui, 400, 300);
    e.h.wheel(0, 1);
    EXPECT_NEAR(e.gui.target_zoom, 1.08f, 1e-5f);
    e.h.frames(40);
    EXPECT_FLOAT_EQ(e.gui.zoom, e.gui.target_zoom);  // eased, then snapped
    const auto after = canvas_point(e.gui, 400, 300);
    EXPECT_NEAR(after[0], before[0], 0.05f);
    EXPECT_NEAR(after[1], before[1], 0.05f);

    e.h.wheel(0, 5);  // counts as +3
    EXPECT_NEAR(e.gui.target_zoom, 1.08f * std::pow(1.08f, 3.0f), 1e-4f);
    e.gui.target_zoom = 2;
    e.h.wheel(0, 1);
    EXPECT_FLOAT_EQ(e.gui.target_zoom, 2.0f);

    e.h.frames(60);
    const float pan0[2] = {e.gui.pan[0], e.gui.pan[1]};
    e.h.drag(500, 400, 560, 430, 6, Button::Middle);
    EXPECT_NEAR(e.gui.pan[0] - pan0[0], 60 / e.gui.zoom, 0.01f);
    EXPECT_NEAR(e.gui.pan[1] - pan0[1], 30 / e.gui.zoom, 0.01f);
}

TEST(NodeCanvas, LinkByDragAndRefusedCycle) {
    Editor e;
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 50, 80);
    const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 450, 40);
    e.settle();
    const Pin_UI from = e.pin_out(math, "value"), to = e.pin_in(pbr, "base_roughness");
    ASSERT_TRUE(from.drawn && to.drawn);
    e.h.drag(from.pos[0], from.pos[1], to.pos[0] + 3, to.pos[1] + 2, 8);
    ASSERT_EQ(e.graph.links.size(), 1u);
    EXPECT_EQ(e.graph.links[0].from_socket, out(&e.graph, math, "value"));
    EXPECT_EQ(e.graph.links[0].to_socket, in(&e.graph, pbr, "base_roughness"));
    EXPECT_TRUE(e.any.graph_changed);
    e.h.frames(2);

    // From the surface back into the math node would close a cycle: red
    // dashed wire and the badge while dragging, nothing on release.
    const Pin_UI s = e.pin_out(pbr, "surface"), v1 = e.pin_in(math, "value1");
    e.h.press_at(s.pos[0], s.pos[1]);
    for (int k = 1; k <= 6; ++k)
        e.h.move(s.pos[0] + (v1.pos[0] - s.pos[0]) * k / 6, s.pos[1] + (v1.pos[1] - s.pos[1]) * k / 6);
    EXPECT_TRUE(e.gui.cycle_warning);
    EXPECT_NE(e.h.box("Cycle Detected!"), nullptr);
    bool red_dashed = false;
    for (const ui::UI_Link& l : e.h.ctx.links)
        red_dashed |= l.front && l.dash_period == 10 && l.start_color[0] > 0.9f && l.start_color[1] < 0.3f;
    EXPECT_TRUE(red_dashed);
    e.h.release();
    EXPECT_EQ(e.graph.links.size(), 1u);
    EXPECT_FALSE(e.gui.link_drag_active);

    // Dragging from the linked input detaches the link and reports it.
    e.any = {};
    const Pin_UI br = e.pin_in(pbr, "base_roughness");
    e.h.drag(br.pos[0], br.pos[1], br.pos[0] - 120, br.pos[1] + 300, 6);
    EXPECT_TRUE(e.any.graph_changed);
    EXPECT_EQ(e.graph.links.size(), 0u);
}

TEST(NodeCanvas, KnifeCutsTwoWiresOrInsertsReroutes) {
    for (bool reroutes : {false, true}) {
        SCOPED_TRACE(reroutes ? "reroutes" : "cut");
        Editor e;
        const Node_Handle m1 = e.add(nodes::CORE_MATH_SCHEMA, 40, 40);
        const Node_Handle m2 = e.add(nodes::CORE_MATH_SCHEMA, 40, 300);
        const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 520, 20);
        connect(&e.graph, m1, "value", pbr, "base_weight");
        connect(&e.graph, m2, "value", pbr, "specular_weight");
        e.settle();
        e.h.set_modifiers(reroutes ? ui::Mod_Shift : ui::Mod_Control);
        e.h.drag(400, 10, 400, 690, 6, Button::Right);
        e.h.set_modifiers(0);
        e.h.frames(1);
        EXPECT_TRUE(e.any.graph_changed);
        if (!reroutes) {
            EXPECT_EQ(e.graph.links.size(), 0u);
            EXPECT_EQ(e.live_nodes_of(REROUTE), 0);
        } else {
            EXPECT_EQ(e.live_nodes_of(REROUTE), 2);
            EXPECT_EQ(e.graph.links.size(), 4u);
            for (Socket_Handle target : {in(&e.graph, pbr, "base_weight"), in(&e.graph, pbr, "specular_weight")}) {
                const nodes::Link_Result lr = nodes::socket_get_connected_link(&e.graph, target);
                ASSERT_TRUE(lr.ok);
                EXPECT_EQ(e.graph.nodes[lr.link.from_node].type_id, REROUTE);
            }
        }
    }
}

TEST(NodeCanvas, MarqueeSelectsWhatItTouches) {
    Editor e;
    const Node_Handle a = e.add(nodes::CORE_MATH_SCHEMA, 60, 60);
    const Node_Handle b = e.add(nodes::CORE_MATH_SCHEMA, 500, 300);
    e.settle();
    e.h.drag(20, 20, 120, 120, 5);
    EXPECT_TRUE(e.gui.nodes[a].selected);
    EXPECT_FALSE(e.gui.nodes[b].selected);
    // A new marquee without Shift starts from an empty selection.
    e.h.drag(450, 250, 520, 320, 5);
    EXPECT_FALSE(e.gui.nodes[a].selected);
    EXPECT_TRUE(e.gui.nodes[b].selected);
    e.h.set_modifiers(ui::Mod_Shift);
    e.h.drag(20, 20, 120, 120, 5);
    e.h.set_modifiers(0);
    EXPECT_TRUE(e.gui.nodes[a].selected && e.gui.nodes[b].selected);
}

TEST(NodeCard, CollapseAndHeaderDrag) {
    Editor e;
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 100, 100);
    const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 500, 60);
    connect(&e.graph, math, "value", pbr, "base_weight");
    e.settle();
    EXPECT_GT(e.gui.nodes[math].size[1], 100);
    e.click_box(e.box_in_card(math, "v###collapse"));
    e.h.frames(2);
    EXPECT_TRUE(e.gui.nodes[math].collapsed);
    EXPECT_FLOAT_EQ(e.gui.nodes[math].size[1], 32);
    const float header_mid = 100 + 1.25f + 16;
    EXPECT_NEAR(e.pin_out(math, "value").pos[1], header_mid, 0.5f);
    EXPECT_NEAR(e.pin_in(math, "value1").pos[1], header_mid, 0.5f);

    // Dragging the header moves the card (and selects it).
    const ui::UI_Box* header = e.box_in_card(math, "NodeHeader");
    ASSERT_NE(header, nullptr);
    e.h.drag(header->rect[0] + 120, header->rect[1] + 10, header->rect[0] + 170, header->rect[1] + 40, 5);
    EXPECT_TRUE(e.gui.nodes[math].selected);
    EXPECT_NEAR(e.gui.nodes[math].pos[0], 150, 0.01f);
    EXPECT_NEAR(e.gui.nodes[math].pos[1], 130, 0.01f);
}

TEST(NodeCanvas, AddNodeSearchDeleteAndTerminalSurvives) {
    Editor e;
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 60, 60);
    const Node_Handle output = e.add(nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA, 500, 60);
    e.settle();
    e.h.move(300, 450);
    e.h.key(ui::Key_A, ui::Mod_Shift);
    ASSERT_TRUE(e.gui.add_node_open);
    e.h.frames(1);
    const ui_test::Rect search = e.h.rect("AddNodeSearch");
    e.h.click(search.x + search.w * 0.5f, search.y + search.h * 0.5f);
    e.h.type("NOISE");
    e.h.frames(2);
    EXPECT_NE(e.box_with_prefix("[blender] tex_noise"), nullptr);
    EXPECT_EQ(e.box_with_prefix("[core] math"), nullptr);
    EXPECT_EQ(e.box_with_prefix("[core] group_"), nullptr);
    e.click_box(e.box_with_prefix("[blender] tex_noise"));
    EXPECT_FALSE(e.gui.add_node_open);
    EXPECT_EQ(e.live_nodes_of(nodes::node_type_id("blender", "tex_noise")), 1);
    EXPECT_TRUE(e.any.graph_changed);

    // Delete with the output and the math node selected removes only the math node.
    e.h.frames(2);
    graph_ui_select_single(&e.gui, nodes::INVALID_NODE);
    e.gui.nodes[math].selected = e.gui.nodes[output].selected = true;
    e.h.move(300, 600);
    e.h.key(ui::Key_Delete);
    EXPECT_EQ(e.graph.nodes[math].handle, nodes::INVALID_NODE);
    EXPECT_NE(e.graph.nodes[output].handle, nodes::INVALID_NODE);
}

// Shift+A opens the search with the keyboard in its field and nothing in it:
// typing right away filters, every time it opens. The key arrives with its
// character in one frame, as a keyboard sends it; the "A" is not searched for.
TEST(NodeCanvas, ShiftAOpensAnEmptySearchThatTakesTyping) {
    Editor e;
    e.add(nodes::CORE_MATH_SCHEMA, 60, 60);
    e.settle();
    e.h.move(300, 450);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        e.h.queue_key(ui::Key_A, ui::Mod_Shift);
        e.h.type("A");
        ASSERT_TRUE(e.gui.add_node_open);
        EXPECT_EQ(e.gui.add_node_search, "");
        e.h.frames(1);
        // The empty field shows its hint whole.
        const ui::UI_Box* hint = nullptr;
        for (const ui::UI_Box& b : e.h.ctx.boxes)
            if (b.text == "Search nodes (e.g. noise, mix)...") hint = &b;
        ASSERT_NE(hint, nullptr);
        EXPECT_LE(ui::measure_text(&e.h.ctx.font, hint->text).width,
                  hint->rect[2] - hint->padding[1] - hint->padding[3] + 0.5f);
        e.h.type("noise");
        e.h.frames(1);
        EXPECT_EQ(e.gui.add_node_search, "noise");
        EXPECT_NE(e.box_with_prefix("[blender] tex_noise"), nullptr);
        EXPECT_EQ(e.box_with_prefix("[core] math"), nullptr);
        e.h.key(ui::Key_Escape);
        EXPECT_FALSE(e.gui.add_node_open);
        e.h.frames(1);
        EXPECT_EQ(e.h.focus_id(), 0u) << "the closed popup keeps no focus";
    }
    // With the popup closed the canvas keys work again: G starts a grab.
    e.h.key(ui::Key_G);
    EXPECT_TRUE(e.gui.grab_mode);
}

TEST(NodeCanvas, DroppedLinkOpensTheAddMenuAndConnectsTheChoice) {
    Editor e;
    const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 500, 40);
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 40, 40);
    e.settle();
    const Pin_UI v = e.pin_out(math, "value");
    e.h.drag(v.pos[0], v.pos[1], v.pos[0] + 20, v.pos[1], 4);  // 20 px away: nothing
    EXPECT_FALSE(e.gui.add_node_open);
    e.h.drag(v.pos[0], v.pos[1], v.pos[0] + 30, v.pos[1], 4);
    ASSERT_TRUE(e.gui.add_node_open);
    EXPECT_EQ(e.gui.pending_socket, out(&e.graph, math, "value"));
    e.h.frames(1);
    const ui_test::Rect search = e.h.rect("AddNodeSearch");
    e.h.click(search.x + search.w * 0.5f, search.y + search.h * 0.5f);
    e.h.type("core:math");
    e.h.frames(2);
    e.click_box(e.box_with_prefix("[core] math"));
    ASSERT_EQ(e.graph.links.size(), 1u);
    const nodes::Node_Link l = e.graph.links[0];
    EXPECT_EQ(l.from_socket, out(&e.graph, math, "value"));
    EXPECT_EQ(e.graph.sockets[l.to_socket].identifier, "value1");
    (void)pbr;
}

TEST(NodeCard, TextureSlotByDragAndDropAndRangeCheck) {
    Editor e;
    e.catalog.resize(3);
    const int64_t slots[3] = {3, 7, int64_t(1) << 40};
    const char* names[3] = {"bricks", "rust", "huge"};
    for (int i = 0; i < 3; ++i) e.catalog[i].slot_index = slots[i], e.catalog[i].name = names[i];
    const Node_Handle a = e.add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA, 60, 60);
    const Node_Handle b = e.add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA, 480, 60);
    set_int(&e.graph, a, "texture_index", 3);
    set_int(&e.graph, b, "texture_index", 7);
    e.settle();
    const ui::UI_Box* ta = e.box_in_card(a, "###TexThumb");
    const ui::UI_Box* tb = e.box_in_card(b, "###TexThumb");
    ASSERT_TRUE(ta && tb);
    const float ax = ta->rect[0] + 24, ay = ta->rect[1] + 24, bx = tb->rect[0] + 24, by = tb->rect[1] + 24;
    e.h.drag(bx, by, ax, ay, 10);
    EXPECT_EQ(value(&e.graph, a, "texture_index").i32[0], 7);
    EXPECT_TRUE(e.any.values_changed);
    EXPECT_FALSE(e.any.graph_changed);
    EXPECT_EQ(e.graph.links.size(), 0u);

    // A slot that does not fit the socket's 32 bits is refused, not wrapped.
    e.h.frames(2);
    e.click_box(e.box_in_card(a, "Browse...##browse_tex"));
    e.h.frames(2);
    const ui::UI_Box* huge = e.box_with_prefix("##TexGalleryCard_1099511627776_");
    ASSERT_NE(huge, nullptr);
    e.click_box(huge);
    e.h.frames(2);
    EXPECT_EQ(value(&e.graph, a, "texture_index").i32[0], 7);

    // The same payload dropped on empty canvas makes an image texture node.
    e.h.key(ui::Key_Escape);
    e.h.frames(2);
    const ui::UI_Box* tb2 = e.box_in_card(b, "###TexThumb");
    ASSERT_NE(tb2, nullptr);
    e.any = {};
    e.h.drag(tb2->rect[0] + 24, tb2->rect[1] + 24, 300, 560, 10);
    EXPECT_EQ(e.live_nodes_of(nodes::node_type_id("lumarek", "image_texture")), 3);
    EXPECT_TRUE(e.any.graph_changed);
    const Node_Handle made = (Node_Handle)e.graph.nodes.size() - 1;
    EXPECT_EQ(value(&e.graph, made, "texture_index").i32[0], 7);
    EXPECT_TRUE(e.gui.nodes[made].selected);
}

TEST(NodeEditors, RampStopAddedAndCurvePresetWrittenIntoTheNode) {
    Editor e;
    const Node_Handle ramp = e.add(nodes::BLENDER_COLOR_RAMP_SCHEMA, 40, 40);
    const Node_Handle curve = e.add(nodes::BLENDER_RGB_CURVE_SCHEMA, 400, 40);
    e.settle();
    ASSERT_EQ(nodes::node_count_variadic_elements(&e.graph, ramp, &nodes::BLENDER_COLOR_RAMP_SCHEMA), 2);
    e.click_box(e.box_in_card(ramp, "+##ramp_add"));
    e.h.frames(1);
    EXPECT_EQ(nodes::node_count_variadic_elements(&e.graph, ramp, &nodes::BLENDER_COLOR_RAMP_SCHEMA), 3);
    EXPECT_TRUE(e.any.values_changed);
    EXPECT_FALSE(e.any.graph_changed);
    float last = -1;
    for (int i = 0; i < 3; ++i) {
        const float p = value(&e.graph, ramp, "pos_" + std::to_string(i)).f32[0];
        EXPECT_GE(p, last);
        last = p;
    }
    e.click_box(e.box_in_card(ramp, "##ramp_interp"));
    e.h.frames(1);
    e.click_box(e.h.box("B-Spline"));
    e.h.frames(1);
    EXPECT_EQ(value(&e.graph, ramp, "interpolation").i32[0], 4);

    // Curve: the S preset on channel R writes four points and every count.
    e.any = {};
    e.click_box(e.box_in_card(curve, "R##rgb_tab_1"));
    e.click_box(e.box_in_card(curve, "S##curve_s"));
    e.h.frames(1);
    EXPECT_EQ(value(&e.graph, curve, "r_count").i32[0], 4);
    const nodes::Socket_Value p3 = value(&e.graph, curve, "r_pt_3");
    EXPECT_FLOAT_EQ(p3.f32[0], 1);
    EXPECT_FLOAT_EQ(p3.f32[1], 1);
    EXPECT_FLOAT_EQ(value(&e.graph, curve, "r_pt_1").f32[1], 0.15f);
    EXPECT_EQ(value(&e.graph, curve, "g_count").i32[0], 2);
    EXPECT_TRUE(e.any.values_changed);

    // The point mode the user picks stays picked.
    e.click_box(e.box_in_card(curve, "Vec##curve_mode_vec"));
    e.h.frames(3);
    char key[32];
    std::snprintf(key, sizeof key, "rgb_curve_tab_%d", (int)curve);
    const auto* st = ui::state_get<_Node_RGB_Curve_UI_State>(&e.h.ctx, ui::fnv1a64(key));
    EXPECT_EQ(st->active_channel, 1);
    int vector_points = 0;
    for (int i = 0; i < 4; ++i) vector_points += st->modes[1][i] == (uint8_t)ui::Curve_Point_Mode::Vector;
    EXPECT_EQ(vector_points, 1);
}

TEST(NodeEditors, RampWithoutStopsIsRepairedAsAStructuralChange) {
    Editor e;
    const Node_Handle ramp = nodes::node_create(&e.graph, nodes::BLENDER_COLOR_RAMP_SCHEMA.type_id);
    graph_ui_sync(&e.graph, &e.gui);
    e.gui.nodes[ramp].pos[0] = e.gui.nodes[ramp].pos[1] = 50;
    e.gui.layout_done = true;
    e.gui.zoom = e.gui.target_zoom = 1;
    e.h.frames(1);
    EXPECT_EQ(nodes::node_count_variadic_elements(&e.graph, ramp, &nodes::BLENDER_COLOR_RAMP_SCHEMA), 2);
    EXPECT_TRUE(e.any.graph_changed);
}

TEST(NodeCanvas, WireHitTestFollowsTheDrawnCurve) {
    // A steep, long wire: the painter gets the hit curve's own tangent.
    Editor e;
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 40, 20);
    const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 330, 350);
    connect(&e.graph, math, "value", pbr, "base_weight");
    e.settle();
    const Pin_UI a = e.pin_out(math, "value"), b = e.pin_in(pbr, "base_weight");
    const Wire_Shape w = wire_shape(a.pos, b.pos);
    bool found = false;
    for (const ui::UI_Link& l : e.h.ctx.links) {
        if (l.front) continue;
        found = true;
        EXPECT_FLOAT_EQ(l.tangent_length, w.p[1][0] - w.p[0][0]);
    }
    EXPECT_TRUE(found);
    const auto mid = wire_point(w, 0.5f);
    e.h.move(mid[0], mid[1]);
    e.h.frames(1);
    EXPECT_EQ(e.gui.hovered_link, 0u);
    e.h.move(mid[0] + 40, mid[1]);
    EXPECT_EQ(e.gui.hovered_link, INVALID_LINK);
}

TEST(NodeCard, InlinePropertiesAndTypingDoesNotDeleteTheNode) {
    Editor e;
    const Node_Handle tex = e.add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA, 60, 60);
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 500, 60);
    e.settle();

    // An enum inline property: choosing "Power" stores 4, a value edit.
    e.click_box(e.box_in_card(math, "##operation"));
    e.h.frames(1);
    e.click_box(e.h.box("Power"));
    e.h.frames(1);
    EXPECT_EQ(value(&e.graph, math, "operation").i32[0], 4);
    EXPECT_TRUE(e.any.values_changed);
    EXPECT_FALSE(e.any.graph_changed);

    // A text inline property: Backspace edits the text (a recompile), it
    // does not delete the selected node.
    e.any = {};
    const std::string before(nodes::socket_value_get_string(value(&e.graph, tex, "colorspace")));
    ASSERT_FALSE(before.empty());
    e.click_box(e.box_in_card(tex, "##colorspace"));
    e.gui.nodes[tex].selected = true;
    e.h.key(ui::Key_End);
    e.h.key(ui::Key_Backspace);
    e.h.frames(1);
    EXPECT_NE(e.graph.nodes[tex].handle, nodes::INVALID_NODE);
    EXPECT_EQ(nodes::socket_value_get_string(value(&e.graph, tex, "colorspace")), before.substr(0, before.size() - 1));
    EXPECT_TRUE(e.any.graph_changed);
}

TEST(NodeCard, ColourDroppedBetweenSwatchesCopiesRgbOnly) {
    Editor e;
    const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 100, 20);
    set_color(&e.graph, pbr, "base_color", 0.9f, 0.2f, 0.1f);
    set_color(&e.graph, pbr, "specular_color", 1, 1, 1);
    e.settle();
    auto swatch = [&](std::string_view id) -> const ui::UI_Box* {
        for (const ui::UI_Box& b : e.h.ctx.boxes)
            if (b.label == id && (b.flags & ui::Clickable)) return &b;
        return nullptr;
    };
    const ui::UI_Box* from = swatch("base_color");
    const ui::UI_Box* to = swatch("specular_color");
    ASSERT_TRUE(from && to);
    e.h.drag(from->rect[0] + 10, from->rect[1] + 5, to->rect[0] + 10, to->rect[1] + 5, 8);
    const nodes::Socket_Value& v = value(&e.graph, pbr, "specular_color");
    EXPECT_FLOAT_EQ(v.f32[0], 0.9f);
    EXPECT_FLOAT_EQ(v.f32[1], 0.2f);
    EXPECT_FLOAT_EQ(v.f32[2], 0.1f);
    EXPECT_FLOAT_EQ(value(&e.graph, pbr, "base_color").f32[0], 0.9f);  // the source is unchanged
    EXPECT_TRUE(e.any.values_changed);
    EXPECT_EQ(e.h.popup_depth(), 0);  // a drag is not a click: no picker opened
}

TEST(NodeCard, WhatTheZoomShows) {
    struct Case {
        float zoom;
        bool widgets, badge, preview_toggle;
    };
    const Case cases[] = {{0.6f, false, false, false}, {0.68f, true, false, false}, {0.8f, true, true, false},
                          {1.0f, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        Editor e;
        const Node_Handle noise = e.add(nodes::BLENDER_TEX_NOISE_SCHEMA, 60, 60);
        e.settle();
        e.gui.zoom = e.gui.target_zoom = c.zoom;
        e.h.frames(3);
        bool field = false;
        for (const ui::UI_Box& b : e.h.ctx.boxes) field |= b.label == "scale" && (b.flags & ui::Clickable);
        EXPECT_EQ(field, c.widgets);
        EXPECT_EQ(e.box_in_card(noise, "B") != nullptr, c.badge);
        EXPECT_EQ(e.box_in_card(noise, "P###preview") != nullptr, c.preview_toggle);
        // A selected card shows the preview toggle at any zoom.
        e.gui.nodes[noise].selected = true;
        e.h.frames(2);
        EXPECT_NE(e.box_in_card(noise, "P###preview"), nullptr);
    }
}

TEST(NodeCard, FoldedOpenPbrGroupKeepsLinkedInputsAndMovesThePinsToItsHeader) {
    Editor e;
    const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 400, -300);
    const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 40, 300);
    connect(&e.graph, math, "value", pbr, "coat_roughness");
    e.settle();
    const ui::UI_Box* coat = nullptr;
    for (const ui::UI_Box& b : e.h.ctx.boxes)
        if (b.label == "v Coat###grp_title") coat = &b;
    ASSERT_NE(coat, nullptr);
    const float header_mid = coat->rect[1] + coat->rect[3] * 0.5f;
    e.click_box(coat);
    e.h.frames(2);
    EXPECT_EQ(e.gui.nodes[pbr].collapsed_groups, 1u << 4);
    const Pin_UI& weight = e.pin_in(pbr, "coat_weight");
    EXPECT_TRUE(weight.drawn);
    EXPECT_EQ(weight.box, 0u);
    EXPECT_NEAR(weight.pos[1], header_mid, 2);
    const Pin_UI& linked = e.pin_in(pbr, "coat_roughness");
    EXPECT_NE(linked.box, 0u);  // still a row of its own
    EXPECT_GT(linked.pos[1], header_mid + 10);
}

// Every text in a card fits its box at the smallest zoom that shows words
// (a row of 16 pixels), the usual and the largest zoom: the OpenPBR card with
// every input group open (its longest input names), an image texture card's
// slot row and a colour ramp's interpolation dropdown. No text box runs past
// its card, a value field keeps its value and cuts the name, and a
// dropdown's arrow sits beside its text. Below that zoom, down to the least,
// the cards show no words at all (none cut to a sliver).
TEST(NodeCard, EveryTextFitsItsBoxAtEveryZoom) {
    for (const float zoom : {ui_nodes::GRAPH_UI_MIN_ZOOM, 0.35f, 0.58f, 1.0f, 2.0f}) {
        SCOPED_TRACE(zoom);
        Editor e;
        const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 10, 10);
        e.add(nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA, 300, 10);
        e.add(nodes::BLENDER_COLOR_RAMP_SCHEMA, 300, 200);
        e.gui.nodes[pbr].collapsed_groups = 0;
        e.settle();
        e.gui.zoom = e.gui.target_zoom = zoom;
        e.h.frames(3);

        // The longest name among the OpenPBR card's number inputs.
        std::string_view longest;
        for (Socket_Handle s : e.graph.nodes[pbr].inputs)
            if (e.graph.sockets[s].type == nodes::Socket_Type::Float && e.graph.sockets[s].identifier.size() > longest.size())
                longest = e.graph.sockets[s].identifier;
        ASSERT_GT(longest.size(), 20u);

        const auto& boxes = e.h.ctx.boxes;
        auto card_of = [&](const ui::UI_Box& b) -> const ui::UI_Box* {
            for (uint32_t p = b.parent; p != ui::UI_NONE; p = boxes[p].parent)
                if (boxes[p].label == "NodeCard") return &boxes[p];
            return nullptr;
        };
        std::pmr::monotonic_buffer_resource scratch;
        int texts = 0, value_fields = 0, dropdowns = 0;
        for (const ui::UI_Box& b : boxes) {
            const ui::UI_Box* card = card_of(b);
            if (!card || !(b.flags & ui::Draw_Text) || b.text.empty()) continue;
            ++texts;
            const std::string_view shown = ui::box_shown_text(&e.h.ctx, b, &scratch);
            EXPECT_LE(ui::measure_text(&e.h.ctx.font, shown).width, ui::box_text_room(&e.h.ctx, b) + 0.5f)
                << "\"" << b.text << "\" shown as \"" << shown << "\"";
            EXPECT_GE(b.rect[0], card->rect[0] - 0.5f) << b.text;
            EXPECT_LE(b.rect[0] + b.rect[2], card->rect[0] + card->rect[2] + 0.5f) << b.text;
            if (b.text.starts_with(std::string(longest) + ": ")) {
                ++value_fields;
                EXPECT_TRUE(shown.ends_with(b.text.substr(b.text.find(": ")))) << shown;
            }
            if (b.label == "###Current") {
                ++dropdowns;
                const ui::UI_Box& arrow = boxes[b.next_sibling];
                EXPECT_GE(arrow.rect[0], b.rect[0] + b.rect[2] - 0.5f) << b.text;
            }
        }
        if (zoom < 0.57f) {
            EXPECT_EQ(texts, 0);
            continue;
        }
        EXPECT_GT(texts, 20);
        if (zoom >= 1) {
            EXPECT_EQ(value_fields, 1) << longest;
            EXPECT_GE(dropdowns, 1) << "the ramp's interpolation";
        }
    }
}

// A socket name too long for its row is cut, and the cut name still names
// one socket of the card: the OpenPBR inputs that share a long start
// ("transmission_dispersion_scale", "transmission_dispersion_abbe") stay
// apart, whether their rows are value fields ("name: value") or, linked,
// labels, at the zoom a framed material usually gets.
TEST(NodeCard, CutSocketNamesStillNameOneSocket) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked rows" : "value rows");
        Editor e;
        const Node_Handle pbr = e.add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, 300, 10);
        e.gui.nodes[pbr].collapsed_groups = 0;
        std::vector<std::string> names;
        for (Socket_Handle s : e.graph.nodes[pbr].inputs) names.emplace_back(e.graph.sockets[s].identifier);
        if (linked) {
            const Node_Handle value = e.add(nodes::CORE_MATH_SCHEMA, 10, 10);
            for (const std::string& name : names)
                if (e.graph.sockets[in(&e.graph, pbr, name)].type == nodes::Socket_Type::Float)
                    connect(&e.graph, value, "value", pbr, name);
        }
        e.settle();
        e.gui.zoom = e.gui.target_zoom = 0.72f;
        e.h.frames(3);
        std::pmr::monotonic_buffer_resource scratch;
        int cut = 0;
        for (const ui::UI_Box& b : e.h.ctx.boxes) {
            if (!(b.flags & ui::Draw_Text)) continue;
            const std::string_view name = b.text.substr(0, b.text.find(": "));
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            const std::string_view shown_text = ui::box_shown_text(&e.h.ctx, b, &scratch);
            const std::string_view shown = shown_text.substr(0, shown_text.find(": "));
            const size_t ell = shown.find("\xE2\x80\xA6");
            if (ell == std::string_view::npos) {
                EXPECT_EQ(shown, name);
                continue;
            }
            ++cut;
            const std::string_view head = shown.substr(0, ell), tail = shown.substr(ell + 3);
            int matching = 0;
            for (const std::string& n : names) matching += n.starts_with(head) && n.ends_with(tail);
            EXPECT_EQ(matching, 1) << "\"" << name << "\" shown as \"" << shown << "\"";
        }
        EXPECT_GE(cut, 2) << "the long names are cut at this zoom";
    }
}

// Every pin of every card kind takes a link both ways: a press on it starts a
// wire that lands on a partner, and a wire from a partner dropped on it lands
// there. Inputs pair with a reroute dot (its output feeds them), outputs with
// a math node's first input. Pins that share one spot (a ramp's stops under
// its editor) are one target and are left out. The card follows an output
// node, as in a material's graph, so that its sockets have the handles they
// have there; every box of the frame has an id of its own (two pins with one
// id shared one rectangle, and the OpenPBR card's coat_color pin sat on its
// neighbour's).
TEST(NodeCard, EveryPinOfEveryCardStartsAndTakesALink) {
    for (size_t k = 0; k < nodes::STANDARD_SCHEMA_COUNT; ++k) {
        const nodes::Node_Schema* schema = nodes::STANDARD_SCHEMAS[k];
        if (schema->type_id == REROUTE || schema->name.starts_with("group_")) continue;
        SCOPED_TRACE(std::string(schema->namespace_) + ":" + std::string(schema->name));
        Editor e;
        e.h.set_display(1400, 3600);
        e.add(nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA, 1100, 20);
        const Node_Handle card = e.add(*schema, 600, 20);
        const Node_Handle dot = e.add(nodes::CORE_REROUTE_SCHEMA, 60, 400);
        const Node_Handle math = e.add(nodes::CORE_MATH_SCHEMA, 60, 700);
        e.gui.nodes[card].collapsed_groups = 0;
        e.settle();
        std::unordered_map<uint64_t, std::string_view> ids;
        for (const ui::UI_Box& b : e.h.ctx.boxes) {
            const auto [at, fresh] = ids.emplace(b.id, b.label);
            EXPECT_TRUE(fresh) << "\"" << b.label << "\" has the id of \"" << at->second << "\"";
        }
        const nodes::Node& n = e.graph.nodes[card];
        std::vector<Socket_Handle> pins;
        for (const auto* list : {&n.inputs, &n.outputs})
            for (Socket_Handle s : *list)
                if (e.gui.pins[s].drawn) pins.push_back(s);
        for (Socket_Handle s : pins) {
            bool shared = false;
            for (Socket_Handle o : pins)
                shared |= o != s && std::fabs(e.gui.pins[o].pos[0] - e.gui.pins[s].pos[0]) < 1 &&
                          std::fabs(e.gui.pins[o].pos[1] - e.gui.pins[s].pos[1]) < 1;
            if (shared) continue;
            const nodes::Node_Socket sock = e.graph.sockets[s];
            SCOPED_TRACE(std::string(sock.identifier) + (sock.is_output ? " (output)" : " (input)"));
            const Socket_Handle partner = sock.is_output ? in(&e.graph, math, "value1") : e.graph.nodes[dot].outputs[0];
            const Socket_Handle want_from = sock.is_output ? s : partner, want_to = sock.is_output ? partner : s;
            for (bool from_pin : {true, false}) {
                SCOPED_TRACE(from_pin ? "pressed on the pin" : "dropped on the pin");
                const Pin_UI a = e.gui.pins[from_pin ? s : partner], b = e.gui.pins[from_pin ? partner : s];
                e.h.press_at(a.pos[0], a.pos[1]);
                EXPECT_TRUE(e.gui.link_drag_active) << "a press on the pin starts a wire";
                EXPECT_FALSE(e.gui.marquee_active);
                for (int t = 1; t <= 4; ++t)
                    e.h.move(a.pos[0] + (b.pos[0] - a.pos[0]) * float(t) / 4,
                             a.pos[1] + (b.pos[1] - a.pos[1]) * float(t) / 4);
                e.h.release();
                EXPECT_FALSE(e.gui.add_node_open);
                bool landed = false;
                for (const nodes::Node_Link& l : e.graph.links)
                    landed |= l.from_socket == want_from && l.to_socket == want_to;
                EXPECT_TRUE(landed) << "the wire lands on the pin";
                while (!e.graph.links.empty()) nodes::link_destroy(&e.graph, e.graph.links.back().handle);
                e.gui.add_node_open = false;
                e.h.frames(2);
            }
        }
    }
}
