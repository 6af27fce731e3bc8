// The node editor: canvas gestures, node cards, inline value widgets and the
// curve and ramp editors of the two nodes that keep a data structure in their
// inputs.
//
// Every frame is rebuilt from the graph and its view records. Interaction is
// decided against what the previous frame laid out: pins are picked from the
// positions the cards wrote last frame, the canvas reads its own rectangle
// from the rect cache, and cards refine their pin positions from the pins'
// previous rectangles.

#include "ui/nodes/node_editor.h"
#include "ui/nodes/ui_nodes_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/memory.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/nodes/node_preview.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"
#include "ui/widgets_color.h"
#include "ui/widgets_numeric.h"
#include "ui/widgets_util.h"

namespace ui_nodes {

using nodes::INVALID_NODE;
using nodes::INVALID_SOCKET;
using nodes::Node_Handle;
using nodes::node_type_id;
using nodes::Socket_Handle;
using nodes::Socket_Hint;
using nodes::Socket_Type;
using ui::wu::fill;
using ui::wu::fixed;
using ui::wu::put;

namespace {

constexpr nodes::Node_Type_Id REROUTE_ID = node_type_id("core", "reroute");
constexpr nodes::Node_Type_Id OPEN_PBR_ID = node_type_id("lumarek", "open_pbr_surface");
constexpr nodes::Node_Type_Id COLOR_RAMP_ID = node_type_id("blender", "color_ramp");
constexpr nodes::Node_Type_Id RGB_CURVE_ID = node_type_id("blender", "rgb_curve");
constexpr nodes::Node_Type_Id IMAGE_TEXTURE_ID = node_type_id("lumarek", "image_texture");
constexpr nodes::Node_Type_Id CONSTANT_COLOR_ID = node_type_id("core", "constant_color");
constexpr nodes::Node_Type_Id CONSTANT_FLOAT_ID = node_type_id("core", "constant_float");
constexpr nodes::Node_Type_Id GROUP_INSTANCE_ID = node_type_id("core", "group_instance");
constexpr nodes::Node_Type_Id GROUP_INPUT_ID = node_type_id("core", "group_input");
constexpr nodes::Node_Type_Id GROUP_OUTPUT_ID = node_type_id("core", "group_output");

constexpr uint64_t LINK_DRAG_ACTIVE_BASE = 0x600000;
constexpr float GRID_STEP = 28;
constexpr float POPUP_W = 240, POPUP_H = 290;

// Rounds half away from zero.
float R(float x) { return std::round(x); }
float scaled(float z, float base, float minimum) { return std::max(R(z * base), minimum); }
float safe_zoom(float z) { return std::max(z, 0.1f); }

// The texts of every box opened since `first` (a card and all it holds) are
// fitted to their boxes: a card shrinks with the zoom, its font does not.
void fit_texts_from(ui::UI_Context* ctx, uint32_t first) {
    for (size_t i = first; i < ctx->boxes.size(); ++i)
        if (ctx->boxes[i].flags & ui::Draw_Text) ctx->boxes[i].flags |= ui::Fit_Text;
}

void push_id_value(ui::UI_Context* ctx, uint64_t v, common::Src_Loc loc = common::Src_Loc::current()) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
    ui::push_id(ctx, std::string_view(buf, (size_t)n), loc);
}

std::string_view fmt(char* buf, size_t cap, const char* format, auto... args) {
    int n = std::snprintf(buf, cap, format, args...);
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}

bool socket_live(const nodes::Node_Graph* g, Socket_Handle s) {
    return s < g->sockets.size() && g->sockets[s].node != INVALID_NODE;
}

bool node_live(const nodes::Node_Graph* g, Node_Handle n) { return _node_is_live(g, n); }

const nodes::Node_Schema* schema_of(const nodes::Node_Graph* g, Node_Handle n) {
    return nodes::schema_find_by_type_id(g->nodes[n].type_id);
}

bool left_down(const ui::UI_Context* ctx) { return ctx->buttons_down & ui::Button_Left; }
bool left_pressed(const ui::UI_Context* ctx) { return ctx->buttons_pressed & ui::Button_Left; }

float dist2(const float a[2], const float b[2]) {
    const float dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

void box_size(ui::UI_Box& b, ui::UI_Size x, ui::UI_Size y) {
    b.size[0] = x;
    b.size[1] = y;
}

// A flexible spacer inside a row.
void spacer(ui::UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current()) {
    const uint32_t i = ui::box_begin(ctx, "###spacer", ui::No_Hit, loc);
    box_size(ctx->boxes[i], fill(), fixed(1));
    ui::box_end(ctx, loc);
}

// The canvas point under a screen point.
void screen_to_canvas(const Graph_UI_Context* gui, const float s[2], float out[2]) {
    for (int a = 0; a < 2; ++a) out[a] = (s[a] - gui->canvas_rect.min[a]) / safe_zoom(gui->zoom) - gui->pan[a];
}

float pin_radius(float zoom) { return std::max(zoom * 15, 10.0f); }

// The nearest drawn pin of a live socket within `radius` of the point.
Socket_Handle nearest_pin(const nodes::Node_Graph* g, const Graph_UI_Context* gui, const float p[2], float radius) {
    Socket_Handle best = INVALID_SOCKET;
    float best_d = radius * radius;
    const size_t n = std::min(gui->pins.size(), g->sockets.size());
    for (size_t s = 0; s < n; ++s) {
        const Pin_UI& pin = gui->pins[s];
        if (!pin.drawn || !socket_live(g, (Socket_Handle)s)) continue;
        const float d = dist2(pin.pos, p);
        if (d <= best_d) {
            best_d = d;
            best = (Socket_Handle)s;
        }
    }
    return best;
}

bool is_terminal(const nodes::Node_Schema* schema) {
    return schema && schema->nature == nodes::Node_Nature::Terminal;
}

}  // namespace

// ---------------------------------------------------------------------------
// [canvas] wire shape

Wire_Shape wire_shape(const float p0[2], const float p1[2]) {
    const float k = std::clamp(std::max(std::fabs(p1[0] - p0[0]) * 0.5f, std::fabs(p1[1] - p0[1]) * 0.35f), 40.0f, 220.0f);
    Wire_Shape w;
    w.p[0][0] = p0[0], w.p[0][1] = p0[1];
    w.p[1][0] = p0[0] + k, w.p[1][1] = p0[1];
    w.p[2][0] = p1[0] - k, w.p[2][1] = p1[1];
    w.p[3][0] = p1[0], w.p[3][1] = p1[1];
    return w;
}

std::array<float, 2> wire_point(const Wire_Shape& w, float t) {
    const float u = 1 - t;
    const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * w.p[0][0] + b * w.p[1][0] + c * w.p[2][0] + d * w.p[3][0],
            a * w.p[0][1] + b * w.p[1][1] + c * w.p[2][1] + d * w.p[3][1]};
}

float wire_distance(const Wire_Shape& w, const float point[2], int segments) {
    float best = std::numeric_limits<float>::infinity();
    std::array<float, 2> prev = {w.p[0][0], w.p[0][1]};
    for (int i = 1; i <= segments; ++i) {
        const std::array<float, 2> cur = wire_point(w, (float)i / (float)segments);
        const float bx = cur[0] - prev[0], by = cur[1] - prev[1];
        const float px = point[0] - prev[0], py = point[1] - prev[1];
        const float len2 = bx * bx + by * by;
        const float h = len2 > 1e-12f ? std::clamp((px * bx + py * by) / len2, 0.0f, 1.0f) : 0.0f;
        const float dx = px - bx * h, dy = py - by * h;
        best = std::min(best, std::sqrt(dx * dx + dy * dy));
        prev = cur;
    }
    return best;
}

bool wire_cross_line(const Wire_Shape& w, const float a[2], const float b[2], int segments, float out_point[2]) {
    std::array<float, 2> prev = {w.p[0][0], w.p[0][1]};
    const float rx = b[0] - a[0], ry = b[1] - a[1];
    for (int i = 1; i <= segments; ++i) {
        const std::array<float, 2> cur = wire_point(w, (float)i / (float)segments);
        const float sx = cur[0] - prev[0], sy = cur[1] - prev[1];
        const float cross = rx * sy - ry * sx;
        if (std::fabs(cross) >= 1e-6f) {
            const float qx = prev[0] - a[0], qy = prev[1] - a[1];
            const float t = (qx * sy - qy * sx) / cross;  // along the line a-b
            const float u = (qx * ry - qy * rx) / cross;  // along the segment
            if (t >= 0 && t <= 1 && u >= 0 && u <= 1) {
                out_point[0] = a[0] + rx * t;
                out_point[1] = a[1] + ry * t;
                return true;
            }
        }
        prev = cur;
    }
    return false;
}

std::array<float, 4> socket_type_color(Socket_Type type) {
    switch (type) {
        case Socket_Type::Float: return {0.63f, 0.63f, 0.63f, 1};
        case Socket_Type::Int: return {0.35f, 0.55f, 0.36f, 1};
        case Socket_Type::Boolean: return {0.80f, 0.65f, 0.84f, 1};
        case Socket_Type::Enum: return {0.30f, 0.55f, 0.60f, 1};
        case Socket_Type::String: return {0.44f, 0.70f, 1.00f, 1};
        case Socket_Type::Vector2:
        case Socket_Type::Vector3:
        case Socket_Type::Vector4: return {0.39f, 0.39f, 0.78f, 1};
        case Socket_Type::Color_RGB: return {0.78f, 0.78f, 0.16f, 1};
        case Socket_Type::Color_Spectral: return {0.90f, 0.60f, 0.20f, 1};
        case Socket_Type::Closure: return {0.39f, 0.78f, 0.39f, 1};
        case Socket_Type::Geometry: return {0.00f, 0.84f, 0.64f, 1};
        case Socket_Type::Image: return {0.65f, 0.35f, 0.75f, 1};
    }
    return {0.63f, 0.63f, 0.63f, 1};
}

// Hands one wire to the painter with the tangent of `wire_shape`, so that the
// drawn curve is the one the hit tests use.
static void _draw_wire(ui::UI_Context* ctx, const Graph_UI_Context* gui, const float p0[2], const float p1[2],
                       uint32_t box0, uint32_t box1, const float c0[4], const float c1[4], float width, float dash,
                       bool front) {
    ui::UI_Link l;
    const Wire_Shape w = wire_shape(p0, p1);
    l.start[0] = p0[0], l.start[1] = p0[1];
    l.end[0] = p1[0], l.end[1] = p1[1];
    l.start_box = box0;
    l.end_box = box1;
    l.clip_box = gui->canvas_box == INVALID_BOX ? 0 : gui->canvas_box;
    std::memcpy(l.start_color, c0, sizeof l.start_color);
    std::memcpy(l.end_color, c1, sizeof l.end_color);
    l.thickness = width;
    l.tangent_length = w.p[1][0] - w.p[0][0];
    l.dash_period = dash;
    l.clip[0] = gui->canvas_rect.min[0], l.clip[1] = gui->canvas_rect.min[1];
    l.clip[2] = gui->canvas_rect.max[0], l.clip[3] = gui->canvas_rect.max[1];
    l.front = front;
    ui::draw_bezier_link(ctx, l);
}

// ---------------------------------------------------------------------------
// [canvas] add-node popup

static void _open_add_node(Graph_UI_Context* gui, const float s[2]) {
    // The popup opens ready for typing: an empty search with the keyboard.
    gui->add_node_open = true;
    gui->add_node_search.clear();
    gui->add_node_focus_search = true;
    gui->add_node_screen_pos[0] = s[0], gui->add_node_screen_pos[1] = s[1];
    screen_to_canvas(gui, s, gui->add_node_canvas_pos);
    gui->pending_socket = INVALID_SOCKET;
    gui->pending_from_output = true;
}

static void _close_add_node(Graph_UI_Context* gui) {
    gui->add_node_open = false;
    gui->pending_socket = INVALID_SOCKET;
}

static void _popup_position(const Graph_UI_Context* gui, float out[2]) {
    const float size[2] = {gui->canvas_rect.max[0] - gui->canvas_rect.min[0],
                           gui->canvas_rect.max[1] - gui->canvas_rect.min[1]};
    const float panel[2] = {POPUP_W, POPUP_H};
    for (int a = 0; a < 2; ++a) {
        const float rel = std::max(gui->add_node_screen_pos[a] - gui->canvas_rect.min[a], 8.0f);
        out[a] = gui->canvas_rect.min[a] + std::min(rel, std::max(std::max(size[a], 300.0f) - panel[a] - 8, 8.0f));
    }
}

static bool _schema_listed(const nodes::Node_Schema* s) {
    return s->type_id != GROUP_INSTANCE_ID && s->type_id != GROUP_INPUT_ID && s->type_id != GROUP_OUTPUT_ID;
}

static bool _schema_matches(const nodes::Node_Schema* s, std::string_view search) {
    if (search.empty()) return true;
    std::string hay, needle(search);
    hay.reserve(s->namespace_.size() + 1 + s->name.size());
    hay.append(s->namespace_).append(":").append(s->name);
    for (char& c : hay) c = (char)std::tolower((unsigned char)c);
    for (char& c : needle) c = (char)std::tolower((unsigned char)c);
    return hay.find(needle) != std::string::npos;
}

// The socket of the new node that a pending link should use: the first of
// the same type, else the first where neither side is a closure.
static Socket_Handle _pick_pending_partner(const nodes::Node_Graph* g, Node_Handle node, bool want_input,
                                           Socket_Type pending) {
    const std::pmr::vector<Socket_Handle>& list = want_input ? g->nodes[node].inputs : g->nodes[node].outputs;
    for (Socket_Handle s : list)
        if (socket_live(g, s) && g->sockets[s].type == pending) return s;
    for (Socket_Handle s : list)
        if (socket_live(g, s) && g->sockets[s].type != Socket_Type::Closure && pending != Socket_Type::Closure) return s;
    return INVALID_SOCKET;
}

static void _add_node_chosen(nodes::Node_Graph* g, Graph_UI_Context* gui, const nodes::Node_Schema* schema) {
    const Node_Handle node = node_ui_instantiate(g, schema, gui, gui->add_node_canvas_pos);
    if (node != INVALID_NODE) {
        graph_ui_select_single(gui, node);
        graph_ui_bring_to_front(gui, node);
        gui->changes.graph_changed = true;
        const Socket_Handle ps = gui->pending_socket;
        if (socket_live(g, ps)) {
            const nodes::Node_Socket pending = g->sockets[ps];
            const Socket_Handle partner = _pick_pending_partner(g, node, gui->pending_from_output, pending.type);
            if (partner != INVALID_SOCKET) {
                const Node_Handle from_node = gui->pending_from_output ? pending.node : node;
                const Node_Handle to_node = gui->pending_from_output ? node : pending.node;
                const Socket_Handle from = gui->pending_from_output ? ps : partner;
                const Socket_Handle to = gui->pending_from_output ? partner : ps;
                if (from_node != to_node && nodes::link_can_connect(g, from_node, to_node))
                    nodes::link_create(g, from_node, from, to_node, to);
            }
        }
    }
    _close_add_node(gui);
}

static void _draw_add_node_popup(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui) {
    float pos[2];
    _popup_position(gui, pos);
    ui::push_z_layer(ctx, ui::Z_Layer::Popup_Level_0);
    const uint32_t panel = ui::box_begin(ctx, "AddNodePopupPanel",
                                         ui::Floating | ui::Clickable | ui::Draw_Background | ui::Draw_Border |
                                             ui::Draw_Shadow | ui::Clip_Content | ui::Blocks_Input);
    {
        ui::UI_Box& b = ctx->boxes[panel];
        box_size(b, fixed(POPUP_W), fixed(POPUP_H));
        // Popup-layer boxes are placed in window coordinates.
        b.fixed_pos[0] = pos[0];
        b.fixed_pos[1] = pos[1];
        put(b.bg_color, 0.13f, 0.14f, 0.17f, 0.98f);
        put(b.border_color, ctx->theme.border);
        b.border_width = 1.5f;
        put(b.shadow_color, 0, 0, 0, 0.65f);
        b.shadow_blur = 12;
        ui::wu::radius_all(b, 6);
        ui::wu::pad(b, 6, 6, 6, 6);
        b.gap = 4;
        b.layout_axis = ui::Axis::Y;
        gui->add_node_box_id = b.id;
    }
    ui::row_begin(ctx, "AddNodePopupHdr", fill(), fixed(22), 1);
    ui::label(ctx, "ADD SHADER NODE");
    spacer(ctx);
    ui::box_end(ctx);
    ui::search_bar(ctx, "AddNodeSearch", &gui->add_node_search, 256, "Search nodes (e.g. noise, mix)...", fill(),
                   gui->add_node_focus_search);
    if (gui->add_node_focus_search) gui->add_node_search_field = ctx->focus_id;
    gui->add_node_focus_search = false;
    ui::divider(ctx);
    const float clear[4] = {0, 0, 0, 0};
    ui::scroll_area_begin(ctx, "AddNodeSchemaList", fill(), fill(), 0, 0, 0, 0, 0, clear);
    const nodes::Node_Schema* chosen = nullptr;
    char buf[160];
    for (size_t i = 0; i < nodes::STANDARD_SCHEMA_COUNT; ++i) {
        const nodes::Node_Schema* s = nodes::STANDARD_SCHEMAS[i];
        if (!_schema_listed(s) || !_schema_matches(s, gui->add_node_search)) continue;
        push_id_value(ctx, i);
        const std::string_view text = fmt(buf, sizeof buf, "[%.*s] %.*s", (int)s->namespace_.size(),
                                          s->namespace_.data(), (int)s->name.size(), s->name.data());
        if (ui::selectable(ctx, text, false, fill())) chosen = s;
        ui::pop_id(ctx);
    }
    ui::box_end(ctx);
    ui::box_end(ctx);
    ui::pop_z_layer(ctx);
    if (chosen) _add_node_chosen(g, gui, chosen);
}

// ---------------------------------------------------------------------------
// [canvas] reroute dots

static std::array<float, 4> _reroute_color(const nodes::Node_Graph* g, Node_Handle node) {
    Node_Handle cur = node;
    for (size_t hop = 0; hop <= g->nodes.size(); ++hop) {
        const nodes::Node& n = g->nodes[cur];
        if (n.inputs.empty()) break;
        const nodes::Link_Result lr = nodes::socket_get_connected_link(g, n.inputs[0]);
        if (!lr.ok || lr.link.to_socket != n.inputs[0]) break;
        const Node_Handle src = lr.link.from_node;
        if (g->nodes[src].type_id != REROUTE_ID) return socket_type_color(g->sockets[lr.link.from_socket].type);
        cur = src;
    }
    return {0.63f, 0.63f, 0.63f, 1};
}

static void _draw_reroute_node(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, Node_Handle node,
                               uint16_t order) {
    Node_UI& view = gui->nodes[node];
    const float z = gui->zoom;
    const float d = std::max(14 * z, 10.0f);
    push_id_value(ctx, 0x700000 + (uint64_t)node);
    ui::push_z_layer(ctx, view.selected ? ui::Z_Layer::Node_Cards_Active : ui::Z_Layer::Node_Cards);
    const uint32_t i = ui::box_begin(ctx, "RerouteNode",
                                     ui::Floating | ui::Clickable | ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
    const std::array<float, 4> color = _reroute_color(g, node);
    {
        ui::UI_Box& b = ctx->boxes[i];
        b.z_order = order;
        box_size(b, fixed(d), fixed(d));
        b.fixed_pos[0] = (view.pos[0] + gui->pan[0]) * z;
        b.fixed_pos[1] = (view.pos[1] + gui->pan[1]) * z;
        ui::wu::radius_all(b, d / 2);
        put(b.bg_color, color.data());
        if (view.selected) {
            put(b.border_color, 1.0f, 0.85f, 0.30f, 1);
            b.border_width = 2;
        } else {
            put(b.border_color, 0.10f, 0.10f, 0.12f, 1);
            b.border_width = 1.5f;
        }
        put(b.shadow_color, 0, 0, 0, 0.45f);
        b.shadow_blur = 4 * z;
    }
    const ui::UI_Signal s = ui::signal_from_box(ctx, i);
    if (ui::hovered(s) && left_pressed(ctx) && (ctx->modifiers & ui::Mod_Alt)) {
        if (ctx->modifiers & ui::Mod_Shift) {
            view.selected = !view.selected;
            graph_ui_bring_to_front(gui, node);
        } else if (!view.selected) {
            graph_ui_select_single(gui, node);
            graph_ui_bring_to_front(gui, node);
        }
        gui->drag_node = node;
    }
    if (gui->drag_node == node && (ui::pressed(s) || ui::dragging(s)) &&
        (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)) {
        for (size_t n = 0; n < gui->nodes.size(); ++n)
            if (gui->nodes[n].selected && node_live(g, (Node_Handle)n))
                for (int a = 0; a < 2; ++a) gui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(z);
        ctx->boxes[i].fixed_pos[0] = (view.pos[0] + gui->pan[0]) * z;
        ctx->boxes[i].fixed_pos[1] = (view.pos[1] + gui->pan[1]) * z;
    }
    ui::box_end(ctx);
    ui::pop_z_layer(ctx);
    ui::pop_id(ctx);
    const float centre[2] = {gui->canvas_rect.min[0] + (view.pos[0] + gui->pan[0]) * z + d / 2,
                             gui->canvas_rect.min[1] + (view.pos[1] + gui->pan[1]) * z + d / 2};
    const nodes::Node& n = g->nodes[node];
    for (Socket_Handle sh : {n.inputs.empty() ? INVALID_SOCKET : n.inputs[0],
                             n.outputs.empty() ? INVALID_SOCKET : n.outputs[0]}) {
        if (sh == INVALID_SOCKET || sh >= gui->pins.size()) continue;
        Pin_UI& p = gui->pins[sh];
        p.pos[0] = centre[0], p.pos[1] = centre[1];
        p.box = i;
        std::memcpy(p.color, color.data(), sizeof p.color);
        p.hint = Socket_Hint::Value;
        p.drawn = true;
    }
}

// ---------------------------------------------------------------------------
// [canvas] theme scaling

static void _scale_theme(ui::UI_Theme* th, float z) {
    const float row = scaled(z, 24, 12);
    th->property_row_height = row;
    th->button_height = fixed(row);
    th->slider_height = row;
    th->drag_height = row;
    th->input_height = row;
    th->dropdown_height = row;
    th->selectable_height = row;
    th->menu_item_height = row;
    th->segmented_height = row;
    th->checkbox_size = scaled(z, 16, 10);
    th->input_label_gap = scaled(z, 8, 4);
    th->checkbox_gap = scaled(z, 8, 4);
    th->slider_corner_radius = scaled(z, 3, 1);
    th->drag_corner_radius = scaled(z, 3, 1);
    th->button_corner_radius = std::max(R(th->button_corner_radius * z), 2.0f);
    th->input_corner_radius = std::max(th->input_corner_radius * z, 2.0f);
    th->vector_row_gap = 1;
    th->vector_component_gap = 0;
}

// ---------------------------------------------------------------------------
// [canvas] node_editor_draw

static void _frame_canvas(nodes::Node_Graph* g, Graph_UI_Context* gui, bool all_nodes) {
    const float size[2] = {gui->canvas_rect.max[0] - gui->canvas_rect.min[0],
                           gui->canvas_rect.max[1] - gui->canvas_rect.min[1]};
    graph_ui_frame_all(g, gui, all_nodes, size);
}

static void _delete_selection(nodes::Node_Graph* g, Graph_UI_Context* gui) {
    bool any = false;
    for (size_t n = 0; n < gui->nodes.size() && n < g->nodes.size(); ++n) {
        if (!gui->nodes[n].selected || !node_live(g, (Node_Handle)n)) continue;
        if (is_terminal(schema_of(g, (Node_Handle)n))) continue;
        if (nodes::node_destroy(g, (Node_Handle)n)) {
            gui->nodes[n].selected = false;
            any = true;
        }
    }
    if (any) {
        gui->changes.graph_changed = true;
        gui->grab_mode = false;
        graph_ui_sync(g, gui);
    }
}

static void _handle_keys(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui) {
    for (const ui::UI_Key_Event& e : ctx->key_events) {
        switch (e.key) {
            case ui::Key_Home:
            case ui::Key_F: _frame_canvas(g, gui, false); break;
            case ui::Key_Backspace:
            case ui::Key_Delete:
            case ui::Key_X: _delete_selection(g, gui); break;
            case ui::Key_Enter:
            case ui::Key_Escape: gui->grab_mode = false; break;
            case ui::Key_A:
                if (e.mods & ui::Mod_Shift) _open_add_node(gui, ctx->mouse_pos);
                break;
            case ui::Key_G: gui->grab_mode = !gui->grab_mode; break;
            default: break;
        }
    }
}

// Starts a link drag from the hovered pin.
static void _start_link_drag(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, Socket_Handle pin) {
    const nodes::Node_Socket sock = g->sockets[pin];
    Node_Handle fixed_node = sock.node;
    Socket_Handle fixed_socket = pin;
    bool from_output = sock.is_output;
    if (g->nodes[sock.node].type_id == REROUTE_ID) {
        // With Alt the press belongs to the dot itself (select and move).
        if ((ctx->modifiers & ui::Mod_Alt) || g->nodes[sock.node].outputs.empty()) return;
        fixed_socket = g->nodes[sock.node].outputs[0];
        from_output = true;
    } else if (!sock.is_output) {
        for (size_t l = 0; l < g->links.size(); ++l) {
            const nodes::Node_Link link = g->links[l];
            if (link.to_socket != pin && link.from_socket != pin) continue;
            nodes::link_destroy(g, (nodes::Link_Handle)l);
            gui->changes.graph_changed = true;
            fixed_node = link.from_node;
            fixed_socket = link.from_socket;
            from_output = true;
            break;
        }
    }
    gui->link_drag_active = true;
    gui->link_drag_node = fixed_node;
    gui->link_drag_socket = fixed_socket;
    gui->link_drag_from_output = from_output;
    ctx->active_id = LINK_DRAG_ACTIVE_BASE + fixed_socket;
}

static void _update_link_drag(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, bool over_canvas) {
    const Socket_Handle fixed_s = gui->link_drag_socket;
    if (!socket_live(g, fixed_s)) {
        gui->link_drag_active = false;
        return;
    }
    const bool fixed_out = g->sockets[fixed_s].is_output;
    const float* mouse = ctx->mouse_pos;
    // Drop target: the nearest opposite pin of another node.
    const float r = 1.25f * pin_radius(gui->zoom);
    float best = r * r;
    Socket_Handle target = INVALID_SOCKET;
    for (size_t s = 0; s < gui->pins.size() && s < g->sockets.size(); ++s) {
        const Pin_UI& p = gui->pins[s];
        if (!p.drawn || !socket_live(g, (Socket_Handle)s)) continue;
        const nodes::Node_Socket& so = g->sockets[s];
        if (so.node == gui->link_drag_node || so.is_output == fixed_out) continue;
        const float d = dist2(p.pos, mouse);
        if (d <= best) best = d, target = (Socket_Handle)s;
    }
    gui->drop_target_socket = target;
    if (target != INVALID_SOCKET) {
        const Node_Handle out_node = fixed_out ? gui->link_drag_node : g->sockets[target].node;
        const Node_Handle in_node = fixed_out ? g->sockets[target].node : gui->link_drag_node;
        gui->cycle_warning = !nodes::link_can_connect(g, out_node, in_node);
    }
    // Preview wire from the output end to the input end.
    const Pin_UI& fp = gui->pins[fixed_s];
    const float* free_pos = target != INVALID_SOCKET ? gui->pins[target].pos : mouse;
    float fixed_color[4], free_color[4];
    std::memcpy(fixed_color, fp.color, sizeof fixed_color);
    fixed_color[3] = 1;
    std::memcpy(free_color, target != INVALID_SOCKET ? gui->pins[target].color : fp.color, sizeof free_color);
    free_color[3] = 1;
    float dash = 0;
    if (gui->cycle_warning) {
        put(fixed_color, 0.95f, 0.25f, 0.25f, 1);
        put(free_color, 0.95f, 0.25f, 0.25f, 1);
        dash = 10;
    }
    const float width = std::max(gui->zoom * 1.75f, 1.25f);
    if (fixed_out)
        _draw_wire(ctx, gui, fp.pos, free_pos, 0, 0, fixed_color, free_color, width, dash, true);
    else
        _draw_wire(ctx, gui, free_pos, fp.pos, 0, 0, free_color, fixed_color, width, dash, true);

    if (left_down(ctx)) return;
    if (gui->cycle_warning) {
        // A would-be cycle creates nothing.
    } else if (target == INVALID_SOCKET) {
        if (over_canvas && std::sqrt(dist2(mouse, fp.pos)) > 24) {
            _open_add_node(gui, mouse);
            gui->pending_socket = fixed_s;
            gui->pending_from_output = gui->link_drag_from_output;
        }
    } else {
        const Socket_Handle out_s = fixed_out ? fixed_s : target, in_s = fixed_out ? target : fixed_s;
        nodes::link_create(g, g->sockets[out_s].node, out_s, g->sockets[in_s].node, in_s);
        gui->changes.graph_changed = true;
    }
    gui->link_drag_active = false;
    if (ctx->active_id == LINK_DRAG_ACTIVE_BASE + fixed_s) ctx->active_id = 0;
}

// Whether both pins of a link were drawn this frame.
static bool _link_visible(const nodes::Node_Graph* g, const Graph_UI_Context* gui, const nodes::Node_Link& l) {
    (void)g;
    return l.from_socket < gui->pins.size() && l.to_socket < gui->pins.size() && gui->pins[l.from_socket].drawn &&
           gui->pins[l.to_socket].drawn;
}

static void _finish_knife(nodes::Node_Graph* g, Graph_UI_Context* gui, const float end[2]) {
    if (std::sqrt(dist2(gui->gesture_start, end)) < 4) return;
    struct Hit {
        nodes::Link_Handle link;
        nodes::Node_Link rec;
        float point[2];
    };
    common::Temp_Scope scope;
    std::pmr::vector<Hit> hits(scope.allocator());
    for (size_t l = 0; l < g->links.size(); ++l) {
        const nodes::Node_Link& link = g->links[l];
        if (!_link_visible(g, gui, link)) continue;
        const Wire_Shape w = wire_shape(gui->pins[link.from_socket].pos, gui->pins[link.to_socket].pos);
        Hit h{(nodes::Link_Handle)l, link, {0, 0}};
        if (wire_cross_line(w, gui->gesture_start, end, 20, h.point)) hits.push_back(h);
    }
    if (hits.empty()) return;
    const nodes::Node_Schema* reroute = nodes::schema_find_by_type_id(REROUTE_ID);
    for (size_t i = hits.size(); i-- > 0;) {
        const Hit& h = hits[i];
        nodes::link_destroy(g, h.link);
        if (!gui->gesture_inserts_reroutes || !reroute) continue;
        float cp[2];
        screen_to_canvas(gui, h.point, cp);
        cp[0] -= 8, cp[1] -= 8;
        const Node_Handle r = node_ui_instantiate(g, reroute, gui, cp);
        if (r == INVALID_NODE || g->nodes[r].inputs.empty() || g->nodes[r].outputs.empty()) continue;
        nodes::link_create(g, h.rec.from_node, h.rec.from_socket, r, g->nodes[r].inputs[0]);
        nodes::link_create(g, r, g->nodes[r].outputs[0], h.rec.to_node, h.rec.to_socket);
    }
    graph_ui_sync(g, gui);
    gui->changes.graph_changed = true;
}

static void _draw_wires(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, bool over_canvas) {
    const float reach = std::max(gui->zoom * 6, 5.0f);
    const bool test_hover = over_canvas && !gui->link_drag_active;
    for (size_t l = 0; l < g->links.size(); ++l) {
        const nodes::Node_Link& link = g->links[l];
        if (!_link_visible(g, gui, link)) continue;
        const Wire_Shape w = wire_shape(gui->pins[link.from_socket].pos, gui->pins[link.to_socket].pos);
        if (test_hover && wire_distance(w, ctx->mouse_pos, 16) < reach) gui->hovered_link = (uint32_t)l;
    }
    for (size_t l = 0; l < g->links.size(); ++l) {
        const nodes::Node_Link& link = g->links[l];
        if (!_link_visible(g, gui, link)) continue;
        const Pin_UI& a = gui->pins[link.from_socket];
        const Pin_UI& b = gui->pins[link.to_socket];
        float c0[4], c1[4];
        std::memcpy(c0, a.color, sizeof c0);
        std::memcpy(c1, b.color, sizeof c1);
        float width = std::max(gui->zoom * 1.6f, 1.1f);
        if (gui->hovered_link == l) {
            width = std::max(gui->zoom * 2.4f, 1.8f);
            for (int k = 0; k < 3; ++k) c0[k] = std::min(c0[k] + 0.22f, 1.0f), c1[k] = std::min(c1[k] + 0.22f, 1.0f);
            c0[3] = c1[3] = 1;
        }
        _draw_wire(ctx, gui, a.pos, b.pos, a.box, b.box, c0, c1, width, 0, false);
    }
}

static void _draw_toolbar(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui) {
    ui::push_z_layer(ctx, ui::Z_Layer::Dock_Splitters);
    const float offset[2] = {-10, 10};
    const uint32_t bar = ui::pinned_overlay_begin(ctx, "NodeCanvasToolbar", ui::Overlay_Anchor::Top_Right, {}, {},
                                                  ui::Floating | ui::Clickable | ui::Draw_Background |
                                                      ui::Draw_Border | ui::Draw_Shadow,
                                                  offset, 5, 5, 5, 5);
    {
        ui::UI_Box& b = ctx->boxes[bar];
        put(b.bg_color, 0.14f, 0.15f, 0.18f, 0.94f);
        put(b.shadow_color, 0, 0, 0, 0.4f);
        b.shadow_blur = 6;
        ui::wu::pad(b, 3, 6, 3, 6);
        b.gap = 4;
        b.layout_axis = ui::Axis::X;
        b.child_align = 1;
    }
    char buf[32];
    ui::badge(ctx, fmt(buf, sizeof buf, "%d%%", (int)R(gui->zoom * 100)));
    const float size[2] = {gui->canvas_rect.max[0] - gui->canvas_rect.min[0],
                           gui->canvas_rect.max[1] - gui->canvas_rect.min[1]};
    if (ui::button(ctx, "+ Add Node", fixed(76), fixed(20))) {
        const float c[2] = {(gui->canvas_rect.min[0] + gui->canvas_rect.max[0]) * 0.5f,
                            (gui->canvas_rect.min[1] + gui->canvas_rect.max[1]) * 0.5f};
        _open_add_node(gui, c);
    }
    if (ui::button(ctx, "Auto Layout", fixed(78), fixed(20))) graph_ui_auto_layout(g, gui);
    if (ui::button(ctx, "Frame All", fixed(68), fixed(20))) graph_ui_frame_all(g, gui, false, size);
    if (ui::button(ctx, "1:1", fixed(34), fixed(20))) {
        gui->zoom = gui->target_zoom = 1;
        float anchor[2] = {120, 80};
        for (size_t n = 0; n < g->nodes.size(); ++n) {
            if (node_live(g, (Node_Handle)n) && is_terminal(schema_of(g, (Node_Handle)n)) && n < gui->nodes.size()) {
                anchor[0] = gui->nodes[n].pos[0], anchor[1] = gui->nodes[n].pos[1];
                break;
            }
        }
        for (int a = 0; a < 2; ++a) gui->pan[a] = std::max(size[a], a == 0 ? 600.0f : 400.0f) * 0.65f - anchor[a];
    }
    if (gui->cycle_warning) {
        const float bg[4] = {0.75f, 0.18f, 0.18f, 0.95f}, tc[4] = {1.0f, 0.95f, 0.95f, 1};
        ui::badge(ctx, "Cycle Detected!", bg, tc);
    }
    ui::box_end(ctx);
    ui::pop_z_layer(ctx);
}

Node_Editor_Changes node_editor_draw(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                     std::string_view id) {
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/node_editor_draw] ctx is nil");
    LMK_ASSERT(graph != nullptr, "[ui_nodes/node_editor_draw] graph is nil");
    LMK_ASSERT(graph_ui != nullptr, "[ui_nodes/node_editor_draw] graph_ui is nil");
    nodes::Node_Graph* g = graph;
    Graph_UI_Context* gui = graph_ui;
    const float* mouse = ctx->mouse_pos;
    const bool other_popup = ctx->popup_stack_len > 0 || ctx->modal_id != 0 ||
                             (uint8_t)ctx->blocking_layer > (uint8_t)ui::Z_Layer::Dock_Splitters;

    // 1-2. Early pin pick from last frame's pins, then sync.
    Socket_Handle early = INVALID_SOCKET;
    if (!gui->add_node_open && !other_popup) early = nearest_pin(g, gui, mouse, pin_radius(std::max(gui->zoom, 0.35f)));
    graph_ui_sync(g, gui);
    gui->changes = {};
    gui->hovered_pin = early;
    gui->hovered_link = INVALID_LINK;
    gui->drop_target_socket = INVALID_SOCKET;
    gui->cycle_warning = false;

    // 3. Canvas box and its rectangle from the previous frame.
    ui::push_z_layer(ctx, ui::Z_Layer::Node_Canvas_Grid);
    const uint32_t canvas = ui::box_begin(ctx, id, ui::Clickable | ui::Draw_Canvas_Grid | ui::Clip_Content);
    ui::pop_z_layer(ctx);
    gui->canvas_box = canvas;
    uint64_t canvas_id;
    {
        ui::UI_Box& b = ctx->boxes[canvas];
        box_size(b, fill(), fill());
        put(b.bg_color, 0.10f, 0.105f, 0.12f, 1);
        put(b.border_color, 0.22f, 0.23f, 0.27f, 0.45f);
        canvas_id = b.id;
    }
    const ui::Cache_Lookup cached = ui::box_cache_lookup(ctx, canvas_id);
    if (cached.found && cached.entry.rect[2] > 1 && cached.entry.rect[3] > 1) {
        const float* r = cached.entry.rect;
        const bool first = std::fabs(gui->canvas_rect.min[0]) < 0.1f && std::fabs(gui->canvas_rect.min[1]) < 0.1f;
        gui->canvas_rect.min[0] = r[0], gui->canvas_rect.min[1] = r[1];
        gui->canvas_rect.max[0] = r[0] + r[2], gui->canvas_rect.max[1] = r[1] + r[3];
        if (first && (r[0] > 1 || r[1] > 1)) _frame_canvas(g, gui, true);
    } else if (gui->canvas_rect.max[0] <= gui->canvas_rect.min[0]) {
        const bool has_window = ctx->display_size[0] > 0 && ctx->display_size[1] > 0;
        gui->canvas_rect.min[0] = gui->canvas_rect.min[1] = 0;
        gui->canvas_rect.max[0] = has_window ? ctx->display_size[0] : 1280;
        gui->canvas_rect.max[1] = has_window ? ctx->display_size[1] : 720;
    }
    const float csize[2] = {gui->canvas_rect.max[0] - gui->canvas_rect.min[0],
                            gui->canvas_rect.max[1] - gui->canvas_rect.min[1]};
    const bool over = mouse[0] >= gui->canvas_rect.min[0] && mouse[1] >= gui->canvas_rect.min[1] &&
                      mouse[0] <= gui->canvas_rect.min[0] + std::max(csize[0], 1.0f) &&
                      mouse[1] <= gui->canvas_rect.min[1] + std::max(csize[1], 1.0f);

    // 4. Popup hit test.
    bool in_popup = false;
    if (gui->add_node_open) {
        float rect[4];
        _popup_position(gui, rect);
        rect[2] = POPUP_W, rect[3] = POPUP_H;
        if (gui->add_node_box_id) {
            const ui::Cache_Lookup pc = ui::box_cache_lookup(ctx, gui->add_node_box_id);
            if (pc.found && pc.entry.rect[2] > 1 && pc.entry.rect[3] > 1) std::memcpy(rect, pc.entry.rect, sizeof rect);
        }
        in_popup = mouse[0] >= rect[0] && mouse[0] <= rect[0] + rect[2] && mouse[1] >= rect[1] &&
                   mouse[1] <= rect[1] + rect[3];
        if (!in_popup && ctx->buttons_pressed) {
            _close_add_node(gui);
            ctx->active_id = 0;
        }
    }
    const bool free_input = over && !in_popup && !other_popup;

    // 6. Pinch, wheel and trackpad scroll.
    if (free_input) {
        const float base = gui->target_zoom > 0.05f ? gui->target_zoom : gui->zoom;
        if (std::fabs(ctx->pinch) > 1e-5f) {
            gui->target_zoom = std::clamp(base * std::exp(std::clamp(ctx->pinch, -0.5f, 0.5f) * 1.5f), 0.35f, 2.0f);
            gui->zoom_anchor[0] = mouse[0] - gui->canvas_rect.min[0];
            gui->zoom_anchor[1] = mouse[1] - gui->canvas_rect.min[1];
            ctx->pinch = 0;
        }
        const float* sc = ctx->scroll_delta;
        if (std::fabs(sc[0]) > 1e-4f || std::fabs(sc[1]) > 1e-4f) {
            if (!ctx->scroll_precise) {
                const float b = gui->target_zoom > 0.05f ? gui->target_zoom : gui->zoom;
                gui->target_zoom = std::clamp(std::pow(1.08f, std::clamp(sc[1], -3.0f, 3.0f)) * b, 0.35f, 2.0f);
                gui->zoom_anchor[0] = mouse[0] - gui->canvas_rect.min[0];
                gui->zoom_anchor[1] = mouse[1] - gui->canvas_rect.min[1];
            } else {
                for (int a = 0; a < 2; ++a) gui->pan[a] += sc[a] / safe_zoom(gui->zoom);
            }
            ctx->scroll_delta[0] = ctx->scroll_delta[1] = 0;
        }
    }

    // 7. Zoom easing about the anchor.
    if (std::fabs(gui->zoom - gui->target_zoom) > 1e-4f) {
        const float old = safe_zoom(gui->zoom);
        const float step = ctx->dt <= 0 ? 0.25023842f : 1 - std::exp(-18 * std::clamp(ctx->dt, 0.001f, 0.1f));
        float now = old + (gui->target_zoom - old) * step;
        if (std::fabs(now - gui->target_zoom) < 0.001f) now = gui->target_zoom;
        float a[2] = {gui->zoom_anchor[0], gui->zoom_anchor[1]};
        if (a[0] < 0 || a[1] < 0 || a[0] > csize[0] || a[1] > csize[1]) a[0] = csize[0] * 0.5f, a[1] = csize[1] * 0.5f;
        for (int k = 0; k < 2; ++k) gui->pan[k] += a[k] / now - a[k] / old;
        gui->zoom = now;
    }

    // 8. Panning with the middle or right button.
    const uint8_t pressed = ctx->buttons_pressed;
    const bool shift = ctx->modifiers & ui::Mod_Shift, control = ctx->modifiers & ui::Mod_Control;
    if (free_input && (pressed & ui::Button_Middle)) gui->panning = true;
    if (free_input && (pressed & ui::Button_Right) && !shift && !control) {
        gui->panning = true;
        gui->right_press_pos[0] = mouse[0], gui->right_press_pos[1] = mouse[1];
    }
    if (gui->panning) {
        if (ctx->buttons_down & (ui::Button_Right | ui::Button_Middle)) {
            ctx->cursor = ui::UI_Cursor_Kind::Closed_Hand;
            for (int a = 0; a < 2; ++a) gui->pan[a] += ctx->mouse_delta[a] / safe_zoom(gui->zoom);
        } else {
            if ((ctx->buttons_released & ui::Button_Right) && over &&
                std::sqrt(dist2(mouse, gui->right_press_pos)) < 5)
                _open_add_node(gui, mouse);
            gui->panning = false;
        }
    }

    // 9. Grab mode.
    if (gui->grab_mode) {
        if (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)
            for (size_t n = 0; n < gui->nodes.size(); ++n)
                if (gui->nodes[n].selected && node_live(g, (Node_Handle)n))
                    for (int a = 0; a < 2; ++a) gui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(gui->zoom);
        if (pressed & (ui::Button_Left | ui::Button_Right)) gui->grab_mode = false;
    }

    // 10. Keys.
    if (gui->add_node_open) {
        for (const ui::UI_Key_Event& e : ctx->key_events)
            if (e.key == ui::Key_Escape) _close_add_node(gui);
    } else {
        const auto focused = ctx->typed_states.find(ctx->focus_id);
        const bool text_focus = ctx->focus_id != 0 && focused != ctx->typed_states.end() &&
                                focused->second.type == ui::state_type_tag<ui::Text_Edit_State>();
        if (!text_focus && over && (ctx->active_id == 0 || ctx->active_id == canvas_id)) _handle_keys(ctx, g, gui);
    }

    // 11. The grid follows pan and zoom.
    {
        ui::UI_Box& b = ctx->boxes[canvas];
        b.scroll[0] = gui->pan[0], b.scroll[1] = gui->pan[1];
        b.border_width = gui->zoom;
        b.corner_radius[0] = GRID_STEP;
    }

    // 12-13. Cards with the theme scaled by the zoom.
    for (Pin_UI& p : gui->pins) p.drawn = false;
    gui->theme_backup = ctx->theme;
    _scale_theme(&ctx->theme, gui->zoom);
    {
        // Frame memory, not a scope: widgets inside the cards keep draw records there until the frame ends.
        std::pmr::vector<int32_t> order(gui->draw_order.begin(), gui->draw_order.end(), common::temp_allocator());
        for (size_t k = 0; k < order.size(); ++k) {
            const Node_Handle n = (Node_Handle)order[k];
            if (!node_live(g, n) || n >= gui->nodes.size()) continue;
            if (g->nodes[n].type_id == REROUTE_ID)
                _draw_reroute_node(ctx, g, gui, n, (uint16_t)std::min<size_t>(k, 0xFFFF));
            else
                _draw_standard_node(ctx, g, gui, n);
        }
    }
    ctx->theme = gui->theme_backup;

    // 14. Pin pick from this frame's pins.
    if (!gui->add_node_open && !other_popup) gui->hovered_pin = nearest_pin(g, gui, mouse, pin_radius(gui->zoom));

    // 15-16. Link drag.
    if (left_pressed(ctx) && over && !in_popup && !gui->add_node_open && gui->hovered_pin != INVALID_SOCKET &&
        !gui->link_drag_active)
        _start_link_drag(ctx, g, gui, gui->hovered_pin);
    if (gui->link_drag_active) _update_link_drag(ctx, g, gui, over);

    // 17. Knife line.
    if (free_input && (pressed & ui::Button_Right) && (shift || control)) {
        gui->gesture_active = true;
        gui->gesture_inserts_reroutes = shift;
        gui->gesture_start[0] = mouse[0], gui->gesture_start[1] = mouse[1];
        gui->panning = false;
    }
    if (gui->gesture_active) {
        if (ctx->buttons_down & ui::Button_Right) {
            float c[4];
            if (gui->gesture_inserts_reroutes)
                put(c, 0.35f, 0.85f, 1.0f, 0.95f);
            else
                put(c, 1.0f, 0.35f, 0.35f, 0.95f);
            ui::UI_Link l;
            l.start[0] = gui->gesture_start[0], l.start[1] = gui->gesture_start[1];
            l.end[0] = mouse[0], l.end[1] = mouse[1];
            l.clip_box = canvas;
            std::memcpy(l.start_color, c, sizeof c);
            std::memcpy(l.end_color, c, sizeof c);
            l.thickness = 1.5f;
            l.tangent_length = 1.0f / 16;  // straight
            l.dash_period = 8;
            l.front = true;
            ui::draw_bezier_link(ctx, l);
        } else {
            _finish_knife(g, gui, mouse);
            gui->gesture_active = false;
        }
    }

    // 18. Marquee selection.
    if (left_pressed(ctx) && over && ctx->hovered_id == canvas_id && !gui->link_drag_active &&
        gui->hovered_pin == INVALID_SOCKET && !gui->add_node_open && !other_popup) {
        gui->marquee_active = true;
        gui->marquee_start[0] = mouse[0], gui->marquee_start[1] = mouse[1];
        if (!shift)
            for (Node_UI& v : gui->nodes) v.selected = false;
    }
    if (gui->marquee_active) {
        if (!left_down(ctx)) {
            gui->marquee_active = false;
        } else {
            const float x0 = std::min(gui->marquee_start[0], mouse[0]), x1 = std::max(gui->marquee_start[0], mouse[0]);
            const float y0 = std::min(gui->marquee_start[1], mouse[1]), y1 = std::max(gui->marquee_start[1], mouse[1]);
            if (x1 - x0 > 2 || y1 - y0 > 2) {
                ui::push_z_layer(ctx, ui::Z_Layer::Node_Wires_Front);
                const uint32_t m =
                    ui::box_begin(ctx, "NodeCanvasMarquee", ui::Floating | ui::No_Hit | ui::Draw_Background | ui::Draw_Border);
                ui::UI_Box& b = ctx->boxes[m];
                box_size(b, fixed(x1 - x0), fixed(y1 - y0));
                b.fixed_pos[0] = x0 - gui->canvas_rect.min[0], b.fixed_pos[1] = y0 - gui->canvas_rect.min[1];
                put(b.bg_color, 0.35f, 0.58f, 0.95f, 0.18f);
                put(b.border_color, 0.45f, 0.70f, 1.0f, 0.85f);
                b.border_width = 1;
                ui::wu::radius_all(b, 2);
                ui::box_end(ctx);
                ui::pop_z_layer(ctx);
                const float z = gui->zoom;
                for (size_t n = 0; n < gui->nodes.size() && n < g->nodes.size(); ++n) {
                    if (!node_live(g, (Node_Handle)n)) continue;
                    Node_UI& v = gui->nodes[n];
                    const float nx0 = gui->canvas_rect.min[0] + (v.pos[0] + gui->pan[0]) * z;
                    const float ny0 = gui->canvas_rect.min[1] + (v.pos[1] + gui->pan[1]) * z;
                    const float nx1 = nx0 + v.size[0] * z, ny1 = ny0 + v.size[1] * z;
                    const bool hit = nx0 <= x1 && nx1 >= x0 && ny0 <= y1 && ny1 >= y0;
                    if (hit)
                        v.selected = true;
                    else if (!shift)
                        v.selected = false;
                }
            }
        }
    }

    // 19-21. Wires, toolbar and the add-node popup.
    _draw_wires(ctx, g, gui, over);
    _draw_toolbar(ctx, g, gui);
    if (gui->add_node_open) _draw_add_node_popup(ctx, g, gui);
    // A closed popup leaves no keyboard focus behind in its search field (the
    // canvas keys would stay off).
    if (!gui->add_node_open && gui->add_node_search_field) {
        if (ctx->focus_id == gui->add_node_search_field) ctx->focus_id = 0;
        gui->add_node_search_field = 0;
    }

    // 22. A card drag ends with the button.
    if (!left_down(ctx)) {
        gui->drag_node = INVALID_NODE;
        gui->drag_node_moved = false;
    }

    // Canvas signal (hover, presses), then the box closes and can take drops.
    (void)ui::signal_from_box(ctx, canvas);
    ui::box_end(ctx);

    // 23. A texture dropped on the canvas becomes an image texture node.
    if (const ui::Drop_Result<int64_t> drop = ui::drag_drop_target_accept<int64_t>(ctx, "TEXTURE_SLOT");
        drop.accepted) {
        const nodes::Node_Schema* tex = nodes::schema_find_by_type_id(IMAGE_TEXTURE_ID);
        float cp[2];
        screen_to_canvas(gui, mouse, cp);
        if (tex && drop.payload >= INT32_MIN && drop.payload <= INT32_MAX) {
            const Node_Handle n = node_ui_instantiate(g, tex, gui, cp);
            if (n != INVALID_NODE) {
                const Socket_Handle s = nodes::socket_find_by_identifier(g, n, false, "texture_index");
                if (s != INVALID_SOCKET) g->sockets[s].value = nodes::socket_value_int((int32_t)drop.payload);
                graph_ui_select_single(gui, n);
                graph_ui_bring_to_front(gui, n);
                gui->changes.graph_changed = true;
            }
        }
    }
    return gui->changes;
}


// ---------------------------------------------------------------------------
// [card] socket descriptions

const nodes::Socket_Desc* _find_socket_desc(const nodes::Node_Schema* schema, std::string_view identifier,
                                            bool is_output) {
    if (!schema) return nullptr;
    for (const nodes::Socket_Desc& d : schema->sockets)
        if (d.is_output == is_output && d.identifier == identifier) return &d;
    for (const nodes::Socket_Desc& d : schema->element_sockets)
        if (d.is_output == is_output && identifier.substr(0, d.identifier.size()) == d.identifier) return &d;
    return nullptr;
}

bool _is_rgb_curve_internal_socket(std::string_view id) {
    for (std::string_view p : {"pt_", "r_pt_", "g_pt_", "b_pt_", "c_pt_"})
        if (id.substr(0, p.size()) == p) return true;
    constexpr std::string_view tail = "_count";
    if (id.size() >= tail.size() && id.substr(id.size() - tail.size()) == tail) return true;
    return id == "point_count";
}

uint32_t _emit_socket_pin_box(ui::UI_Context* ctx, Socket_Handle socket, Socket_Hint shape, bool filled,
                              const float anchor[2], const float offset[2], float size, const float color[4]) {
    push_id_value(ctx, 0x500000 + (uint64_t)socket);
    uint32_t flags = ui::Floating | ui::No_Hit | ui::Draw_Background | ui::Draw_Border;
    float w = size, h = size, radius = size / 2;
    switch (shape) {
        case Socket_Hint::Context_Default:
            flags |= ui::Draw_Diamond_Pin;
            w = h = R(1.28f * size);
            radius = 0;
            break;
        case Socket_Hint::Texture_Index: radius = 2; break;
        case Socket_Hint::Closure: h = R(1.45f * size); break;
        default: break;
    }
    const uint32_t i = ui::box_begin(ctx, "SocketPin", flags);
    ui::UI_Box& b = ctx->boxes[i];
    box_size(b, fixed(w), fixed(h));
    b.anchor[0] = anchor[0], b.anchor[1] = anchor[1];
    b.pivot[0] = b.pivot[1] = 0.5f;
    b.fixed_pos[0] = offset[0], b.fixed_pos[1] = offset[1];
    ui::wu::radius_all(b, radius);
    const bool capsule = shape == Socket_Hint::Closure;
    if (filled) {
        put(b.bg_color, color);
        put(b.border_color, 0.06f, 0.06f, 0.08f, 1);
        b.border_width = capsule ? 1.75f : 1.25f;
    } else {
        put(b.bg_color, 0.12f, 0.13f, 0.15f, 1);
        put(b.border_color, color);
        b.border_width = capsule ? 2.25f : 1.75f;
    }
    ui::box_end(ctx);
    ui::pop_id(ctx);
    return i;
}

// ---------------------------------------------------------------------------
// [widgets]

static bool _is_texture_slot_socket(const nodes::Node_Graph* g, const nodes::Node_Socket* s) {
    return s->node < g->nodes.size() && g->nodes[s->node].type_id == IMAGE_TEXTURE_ID && !s->is_output &&
           (s->identifier == "texture_index" || s->identifier == "tex_id");
}

// Stores a rounded number into an integer socket value, saturating at the
// 32-bit range (NaN stores 0).
static void _store_int(nodes::Node_Socket* s, float v) {
    const float r = ui::round_half_away(v);
    int32_t out = 0;
    if (r >= 2147483520.0f)
        out = INT32_MAX;
    else if (r <= -2147483648.0f)
        out = INT32_MIN;
    else if (r == r)
        out = (int32_t)r;
    s->value.i32[0] = out;
}

static void _label_colored(ui::UI_Context* ctx, std::string_view text, const float c[4],
                           common::Src_Loc loc = common::Src_Loc::current()) {
    char buf[160];
    ui::label(ctx, fmt(buf, sizeof buf, "%.*s###lbl", (int)text.size(), text.data()), {}, {}, 0, c, loc);
}

bool _draw_node_color_swatch(ui::UI_Context* ctx, std::string_view label, float color[4], bool has_alpha) {
    const float h = ctx->theme.property_row_height;
    const float label_color[4] = {0.88f, 0.90f, 0.94f, 1};
    _label_colored(ctx, ui::label_display_text(label), label_color);
    spacer(ctx);
    const uint32_t sw = ui::box_begin(ctx, label, ui::Clickable | ui::Hoverable | ui::Draw_Background | ui::Draw_Border);
    const uint64_t swatch_id = ctx->boxes[sw].id;
    const ui::UI_Signal s = ui::signal_from_box(ctx, sw, ui::UI_Cursor_Kind::Pointing_Hand);
    {
        ui::UI_Box& b = ctx->boxes[sw];
        box_size(b, fixed(std::clamp(R(3.1f * h), 32.0f, 74.0f)), fixed(h));
        put(b.bg_color, color[0], color[1], color[2], has_alpha ? color[3] : 1.0f);
        ui::wu::radius_all(b, 3);
        b.border_width = 1.25f;
        if (ctx->hot_id == swatch_id)
            put(b.border_color, ctx->theme.focus_border);
        else
            put(b.border_color, 0.08f, 0.08f, 0.10f, 1);
    }
    ui::box_end(ctx);
    bool changed = false;
    const std::string_view shown = ui::label_display_text(label);
    ui::drag_drop_source_begin(ctx, "COLOR_RGBA", color, 16, shown.substr(0, 64));
    if (const auto drop = ui::drag_drop_target_accept<std::array<float, 4>>(ctx, "COLOR_RGBA"); drop.accepted) {
        color[0] = drop.payload[0], color[1] = drop.payload[1], color[2] = drop.payload[2];
        color[3] = has_alpha ? drop.payload[3] : 1.0f;
        changed = true;
    }
    const bool own_drag = ctx->drag.active && ctx->drag.source_id == swatch_id;
    if (ui::clicked(s) && !own_drag) {
        if (ui::is_popup_open_id(ctx, swatch_id)) {
            ctx->popup_stack_len = std::max(ctx->popup_stack_len - 1, 0);
        } else {
            ui::Color_Picker_State* ps = ui::color_picker_state(ctx, swatch_id ^ ui::fnv1a64(label));
            ps->initialized = false;
            put(ps->old_color, color);
            float anchor[4] = {ctx->mouse_pos[0], ctx->mouse_pos[1], 74, h};
            const ui::Cache_Lookup prev = ui::box_cache_lookup(ctx, swatch_id);
            if (prev.found) std::memcpy(anchor, prev.entry.rect, sizeof anchor);
            ui::open_popup_id(ctx, swatch_id, anchor);
        }
    }
    if (ui::is_popup_open_id(ctx, swatch_id)) {
        char buf[48];
        const float w = ctx->theme.color_popup_width > 0 ? ctx->theme.color_popup_width : 280;
        if (ui::popup_begin(ctx, fmt(buf, sizeof buf, "##NodeColorPopup_%llX", (unsigned long long)swatch_id), swatch_id,
                            fixed(w, 0), {})) {
            ui::wu::pad(ctx->boxes[ctx->current_box], 6, 6, 6, 6);
            changed |= ui::color_picker(ctx, label, color, has_alpha);
            ui::box_end(ctx);
        }
    }
    return changed;
}

bool _draw_inline_socket_widget(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                nodes::Node_Socket* socket, const nodes::Socket_Desc* desc, bool is_inline_property) {
    const std::string_view id = socket->identifier;
    nodes::Socket_Value& v = socket->value;
    const float label_color[4] = {0.88f, 0.90f, 0.94f, 1};
    float text_color[4];
    put(text_color, ctx->theme.text);
    switch (socket->type) {
        case Socket_Type::Float:
            if (desc && desc->ui_min < desc->ui_max)
                return ui::slider_float(ctx, id, &v.f32[0], "%.2f", fill(), false, desc->ui_min, desc->ui_max);
            return ui::drag_float(ctx, id, &v.f32[0], "%.2f", fill(), 0.02f);
        case Socket_Type::Int: {
            LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
            LMK_ASSERT(socket->node < graph->nodes.size(), "Node handle out of bounds");
            if (_is_texture_slot_socket(graph, socket)) {
                int64_t slot = v.i32[0];
                std::span<const Texture_Catalog_Entry> catalog;
                Load_Texture_File_Proc load = nullptr;
                void* user = nullptr;
                if (graph_ui) catalog = graph_ui->texture_catalog, load = graph_ui->load_texture_file,
                              user = graph_ui->load_texture_user_data;
                if (!ui::texture_slot_picker(ctx, id, &slot, catalog, load, user)) return false;
                // The socket holds 32 bits: a slot outside that range is refused, not wrapped.
                if (slot < INT32_MIN || slot > INT32_MAX) return false;
                v.i32[0] = (int32_t)slot;
                return true;
            }
            float f = (float)v.i32[0];
            if (!ui::drag_int(ctx, id, &f, "%d", fill(), 0.25f)) return false;
            _store_int(socket, f);
            return true;
        }
        case Socket_Type::Boolean: {
            bool b = v.u8[0] != 0;
            if (!ui::checkbox(ctx, id, &b)) return false;
            v = nodes::socket_value_bool(b);
            return true;
        }
        case Socket_Type::Enum: {
            if (!is_inline_property) _label_colored(ctx, id, text_color);
            if (desc && desc->enum_def && !desc->enum_def->options.empty()) {
                const auto options = desc->enum_def->options;
                std::pmr::vector<std::string_view> items(common::temp_allocator());
                int selected = 0;
                for (size_t i = 0; i < options.size(); ++i) {
                    items.push_back(options[i].name);
                    if (options[i].value == v.i32[0] && selected == 0 && options[0].value != v.i32[0])
                        selected = (int)i;
                }
                char buf[160];
                const int before = selected;
                if (!ui::dropdown(ctx, fmt(buf, sizeof buf, "##%.*s", (int)id.size(), id.data()), items.data(),
                                  (int)items.size(), &selected, fill()))
                    return false;
                (void)before;
                selected = std::clamp(selected, 0, (int)options.size() - 1);
                v.i32[0] = (int32_t)options[(size_t)selected].value;
                return true;
            }
            float f = (float)v.i32[0];
            if (!ui::drag_int(ctx, id, &f, "%d", fill(), 0.2f)) return false;
            _store_int(socket, f);
            return true;
        }
        case Socket_Type::String: {
            if (!is_inline_property) _label_colored(ctx, id, text_color);
            std::string text(nodes::socket_value_get_string(v));
            char buf[160];
            if (!ui::input_text(ctx, fmt(buf, sizeof buf, "##%.*s", (int)id.size(), id.data()), &text, 256, {}, 0,
                                fill()))
                return false;
            LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
            v = nodes::socket_value_string(text.empty() ? std::string_view("", 0)
                                                        : nodes::graph_alloc_string(graph, text));
            return true;
        }
        case Socket_Type::Vector2: return ui::drag_vec2(ctx, id, v.f32, "%.2f", 0.05f);
        case Socket_Type::Vector3: return ui::drag_vec3(ctx, id, v.f32, "%.2f", 0.05f);
        case Socket_Type::Vector4: return ui::drag_vec4(ctx, id, v.f32, "%.2f", 0.05f);
        case Socket_Type::Color_RGB: {
            float c[4] = {v.f32[0], v.f32[1], v.f32[2], 1};
            if (!_draw_node_color_swatch(ctx, id, c, false)) return false;
            v.f32[0] = c[0], v.f32[1] = c[1], v.f32[2] = c[2];
            return true;
        }
        case Socket_Type::Color_Spectral: return _draw_node_color_swatch(ctx, id, v.f32, true);
        case Socket_Type::Closure:
        case Socket_Type::Geometry:
        case Socket_Type::Image: _label_colored(ctx, id, label_color); return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// [editors] colour ramp

static uint64_t _state_key(const char* format, Node_Handle node) {
    char buf[48];
    return ui::fnv1a64(fmt(buf, sizeof buf, format, (int)node));
}

static Socket_Handle _input(const nodes::Node_Graph* g, Node_Handle node, std::string_view id) {
    return nodes::socket_find_by_identifier(g, node, false, id);
}

// Sets an input's value, adding the input first when it is missing.
static void _write_input(nodes::Node_Graph* g, Node_Handle node, std::string_view id, Socket_Type type,
                         nodes::Socket_Value value) {
    const Socket_Handle s = _input(g, node, id);
    if (s != INVALID_SOCKET) {
        nodes::socket_get(g, s).value = value;
        return;
    }
    nodes::node_add_input(g, node, type, nodes::graph_alloc_string(g, id), value);
}

// Returns 1 when the stops changed, 2 when element groups had to be created
// for a node that had none (a structural change), else 0.
static int _color_ramp_editor(ui::UI_Context* ctx, nodes::Node_Graph* g, Node_Handle node) {
    const nodes::Node_Schema* schema = schema_of(g, node);
    int result = 0;
    int64_t count = nodes::node_count_variadic_elements(g, node, schema);
    if (count < 1) {
        nodes::node_variadic_add_element(g, node);
        nodes::node_variadic_add_element(g, node);
        count = nodes::node_count_variadic_elements(g, node, schema);
        result = 2;
    }
    const int n = (int)std::min<int64_t>(count, ui::COLOR_RAMP_MAX_STOPS);
    const float d = (float)(std::max(n, 2) - 1);
    std::array<ui::Color_Ramp_Stop, ui::COLOR_RAMP_MAX_STOPS> stops{};
    char buf[32];
    for (int i = 0; i < n; ++i) {
        const Socket_Handle ps = _input(g, node, fmt(buf, sizeof buf, "pos_%d", i));
        const Socket_Handle cs = _input(g, node, fmt(buf, sizeof buf, "col_%d", i));
        const float def = (float)i / d;
        stops[i].position = std::clamp(ps != INVALID_SOCKET ? g->sockets[ps].value.f32[0] : def, 0.0f, 1.0f);
        for (int k = 0; k < 3; ++k) stops[i].color[k] = cs != INVALID_SOCKET ? g->sockets[cs].value.f32[k] : def;
        stops[i].color[3] = 1;
    }
    const Socket_Handle is = _input(g, node, "interpolation");
    int32_t mode = is != INVALID_SOCKET ? std::clamp(g->sockets[is].value.i32[0], 0, 4) : 0;
    _Node_Ramp_UI_State* st = ui::state_get<_Node_Ramp_UI_State>(ctx, _state_key("ramp_sel_%d", node));
    int32_t selected = (int32_t)std::clamp<int64_t>(st->selected_stop, 0, std::max(n - 1, 0));
    int32_t cnt = n;
    ui::column_begin(ctx, fmt(buf, sizeof buf, "##node_ramp_%d", (int)node), fill(), {}, 0, 0, 0, 4);
    const bool changed = ui::gradient_slider(ctx, "##ramp", std::span<ui::Color_Ramp_Stop, ui::COLOR_RAMP_MAX_STOPS>(stops),
                                             &cnt, &mode, &selected);
    ui::box_end(ctx);
    cnt = std::clamp(cnt, 0, ui::COLOR_RAMP_MAX_STOPS);
    st->selected_stop = std::clamp(selected, 0, std::max(cnt - 1, 0));
    if (!changed) return result;
    int64_t have = nodes::node_count_variadic_elements(g, node, schema);
    while (have < cnt && nodes::node_variadic_add_element(g, node)) ++have;
    while (have > cnt && nodes::node_variadic_remove_element(g, node)) --have;
    for (int i = 0; i < std::max(cnt, 1); ++i) {
        _write_input(g, node, fmt(buf, sizeof buf, "pos_%d", i), Socket_Type::Float,
                     nodes::socket_value_float(stops[i].position));
        _write_input(g, node, fmt(buf, sizeof buf, "col_%d", i), Socket_Type::Color_RGB,
                     nodes::socket_value_floats(stops[i].color[0], stops[i].color[1], stops[i].color[2]));
    }
    _write_input(g, node, "interpolation", Socket_Type::Enum, nodes::socket_value_int(mode));
    return std::max(result, 1);
}

// ---------------------------------------------------------------------------
// [editors] RGB curve

static constexpr const char* CURVE_PREFIX[4] = {"c", "r", "g", "b"};

bool node_rgb_curve_widget_handle(ui::UI_Context* ctx, nodes::Node_Graph* graph, Node_Handle node) {
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/node_rgb_curve_widget] UI Context is required.");
    LMK_ASSERT(graph != nullptr, "[ui_nodes/node_rgb_curve_widget] Node graph is required.");
    LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
    nodes::Node_Graph* g = graph;
    ui::Curve_Point ch[4][ui::CURVE_MAX_POINTS] = {};
    int32_t counts[4] = {2, 2, 2, 2};
    char buf[48];
    for (int k = 0; k < 4; ++k) {
        ch[k][1].x = ch[k][1].y = 1;
        Socket_Handle cs = _input(g, node, fmt(buf, sizeof buf, "%s_count", CURVE_PREFIX[k]));
        if (k == 0 && cs == INVALID_SOCKET) cs = _input(g, node, "point_count");
        if (cs == INVALID_SOCKET || g->sockets[cs].value.i32[0] <= 1) continue;
        counts[k] = std::min(g->sockets[cs].value.i32[0], ui::CURVE_MAX_POINTS);
        for (int i = 0; i < counts[k]; ++i) {
            const Socket_Handle ps = _input(g, node, fmt(buf, sizeof buf, "%s_pt_%d", CURVE_PREFIX[k], i));
            if (ps != INVALID_SOCKET) {
                ch[k][i].x = g->sockets[ps].value.f32[0];
                ch[k][i].y = g->sockets[ps].value.f32[1];
            } else if (k == 0) {
                const float def = (float)i / (float)(std::max(counts[k], 2) - 1);
                const Socket_Handle xs = _input(g, node, fmt(buf, sizeof buf, "pt_%d_x", i));
                const Socket_Handle ys = _input(g, node, fmt(buf, sizeof buf, "pt_%d_y", i));
                ch[k][i].x = xs != INVALID_SOCKET ? g->sockets[xs].value.f32[0] : def;
                ch[k][i].y = ys != INVALID_SOCKET ? g->sockets[ys].value.f32[0] : def;
            }
        }
    }
    _Node_RGB_Curve_UI_State* st = ui::state_get<_Node_RGB_Curve_UI_State>(ctx, _state_key("rgb_curve_tab_%d", node));
    int32_t active = (int32_t)std::clamp<int64_t>(st->active_channel, 0, 3);
    // The point modes the user chose live in the editor state, not the node.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < ui::CURVE_MAX_POINTS; ++i) ch[k][i].mode = st->modes[k][i];
    ui::column_begin(ctx, fmt(buf, sizeof buf, "##node_rgb_curve_%d", (int)node), fill(), {}, 0, 0, 0, 4);
    const bool changed = ui::rgb_curve_editor(ctx, fmt(buf, sizeof buf, "##rgb_canvas_%d", (int)active), ch, counts, &active);
    ui::box_end(ctx);
    st->active_channel = std::clamp(active, 0, 3);
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < ui::CURVE_MAX_POINTS; ++i) st->modes[k][i] = ch[k][i].mode;
    if (!changed) return false;
    for (int k = 0; k < 4; ++k) {
        const int32_t c = std::clamp(counts[k], 0, ui::CURVE_MAX_POINTS);
        _write_input(g, node, fmt(buf, sizeof buf, "%s_count", CURVE_PREFIX[k]), Socket_Type::Int,
                     nodes::socket_value_int(c));
        if (k == 0)
            if (Socket_Handle s = _input(g, node, "point_count"); s != INVALID_SOCKET)
                g->sockets[s].value = nodes::socket_value_int(c);
        for (int i = 0; i < c; ++i) {
            _write_input(g, node, fmt(buf, sizeof buf, "%s_pt_%d", CURVE_PREFIX[k], i), Socket_Type::Vector2,
                         nodes::socket_value_floats(ch[k][i].x, ch[k][i].y));
            if (k != 0) continue;
            if (Socket_Handle s = _input(g, node, fmt(buf, sizeof buf, "pt_%d_x", i)); s != INVALID_SOCKET)
                g->sockets[s].value = nodes::socket_value_float(ch[k][i].x);
            if (Socket_Handle s = _input(g, node, fmt(buf, sizeof buf, "pt_%d_y", i)); s != INVALID_SOCKET)
                g->sockets[s].value = nodes::socket_value_float(ch[k][i].y);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// [card] _draw_standard_node

namespace {

struct Badge_Style {
    const char* text;
    float bg[4];
    float fg[4];
};

const Badge_Style& badge_style(nodes::Node_Type_Id type) {
    static const Badge_Style styles[5] = {
        {"L", {0.46f, 0.28f, 0.78f, 0.90f}, {0.96f, 0.94f, 1.00f, 1}},
        {"MX", {0.05f, 0.56f, 0.78f, 0.90f}, {0.92f, 0.98f, 1.00f, 1}},
        {"USD", {0.18f, 0.52f, 0.67f, 0.90f}, {0.92f, 0.98f, 1.00f, 1}},
        {"B", {0.85f, 0.44f, 0.05f, 0.90f}, {1.00f, 0.96f, 0.90f, 1}},
        {"C", {0.28f, 0.30f, 0.35f, 0.85f}, {0.85f, 0.87f, 0.90f, 1}},
    };
    const uint32_t ns = (uint32_t)(type & 0xFFFFFFFFu);
    if (ns == nodes::fnv1a32("lumarek")) return styles[0];
    if (ns == nodes::fnv1a32("mtlx")) return styles[1];
    if (ns == nodes::fnv1a32("usd")) return styles[2];
    if (ns == nodes::fnv1a32("blender")) return styles[3];
    return styles[4];
}

struct Pbr_Group {
    std::string_view prefix, title;
};
constexpr Pbr_Group PBR_GROUPS[9] = {{"base_", "Base"},         {"specular_", "Specular"},
                                     {"transmission_", "Transmission"}, {"subsurface_", "Subsurface"},
                                     {"coat_", "Coat"},         {"fuzz_", "Fuzz"},
                                     {"thin_film_", "Thin Film"}, {"emission_", "Emission"},
                                     {"", "Geometry"}};

int pbr_group_of(std::string_view id) {
    for (int g = 0; g < 8; ++g)
        if (id.substr(0, PBR_GROUPS[g].prefix.size()) == PBR_GROUPS[g].prefix) return g;
    return 8;
}

// Measures of one card at one zoom.
struct Card_Measures {
    float z, w, W, header, b, gap, pad_tb, pad_lr, hpad, hgap, radius, border, pin, collapse, preview_toggle,
        group_header, tex_row, thumb;
};

Card_Measures card_measures(const Node_UI& view, nodes::Node_Type_Id type, float z) {
    Card_Measures m;
    m.z = z;
    const bool wide = type == OPEN_PBR_ID || type == COLOR_RAMP_ID || type == RGB_CURVE_ID;
    m.w = std::max(view.size[0], wide ? 268.0f : type == REROUTE_ID ? 16.0f : 240.0f);
    m.W = std::max(R(z * m.w), 80.0f);
    m.header = scaled(z, 32, 16);
    m.b = scaled(z, 28, 16);
    m.gap = scaled(z, 6, 2);
    m.pad_tb = scaled(z, 8, 3);
    m.pad_lr = scaled(z, 12, 4);
    m.hpad = scaled(z, 8, 3);
    m.hgap = scaled(z, 5, 2);
    m.radius = std::max(z * 6, 4.0f);
    m.border = view.selected ? 2.0f : 1.25f;
    m.pin = scaled(z, 11, 6);
    m.collapse = scaled(z, 20, 12);
    m.preview_toggle = scaled(z, 22, 14);
    m.group_header = scaled(z, 20, 15);
    m.tex_row = scaled(z, 56, 44);
    m.thumb = scaled(z, 72, 54);
    return m;
}

}  // namespace

// The content of a row that has a pin: clipped to the row, while the pin (a
// floating child of the row itself) sits on the card's edge outside it.
static void _row_clip_begin(ui::UI_Context* ctx) {
    ui::row_begin(ctx, "###row_content", fill(), fill(), 1, 0, ui::Clip_Content, 4);
}

// Selection on a press of the header or body: Shift toggles, a selected node
// comes to the front, an unselected one becomes the single selection.
static void _select_on_press(ui::UI_Context* ctx, Graph_UI_Context* gui, Node_Handle node) {
    Node_UI& view = gui->nodes[node];
    if (ctx->modifiers & ui::Mod_Shift) {
        view.selected = !view.selected;
        graph_ui_bring_to_front(gui, node);
    } else if (view.selected) {
        graph_ui_bring_to_front(gui, node);
    } else {
        graph_ui_select_single(gui, node);
    }
    ctx->focus_id = 0;
}

void _draw_standard_node(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui, Node_Handle node) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
    LMK_ASSERT(node < graph_ui->nodes.size(), "Node handle out of bounds");
    nodes::Node_Graph* g = graph;
    Graph_UI_Context* gui = graph_ui;
    const nodes::Node_Type_Id type = g->nodes[node].type_id;
    const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(type);
    const float z = gui->zoom;
    const Card_Measures m = card_measures(gui->nodes[node], type, z);
    const float e = m.border;
    uint16_t order = 0;
    for (size_t k = 0; k < gui->draw_order.size(); ++k)
        if (gui->draw_order[k] == (int32_t)node) order = (uint16_t)std::min<size_t>(k, 0xFFFF);

    // Card box.
    push_id_value(ctx, 0x100000 + (uint64_t)node);
    ui::push_z_layer(ctx, gui->nodes[node].selected ? ui::Z_Layer::Node_Cards_Active : ui::Z_Layer::Node_Cards);
    const uint32_t card = ui::box_begin(ctx, "NodeCard",
                                        ui::Floating | ui::Hoverable | ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
    ui::pop_z_layer(ctx);
    auto place_card = [&]() {
        ui::UI_Box& b = ctx->boxes[card];
        b.fixed_pos[0] = (gui->nodes[node].pos[0] + gui->pan[0]) * z;
        b.fixed_pos[1] = (gui->nodes[node].pos[1] + gui->pan[1]) * z;
    };
    {
        ui::UI_Box& b = ctx->boxes[card];
        b.z_order = order;
        box_size(b, fixed(m.W), {});
        b.layout_axis = ui::Axis::Y;
        ui::wu::pad(b, e, e, e, e);
        put(b.bg_color, 0.15f, 0.16f, 0.185f, 0.96f);
        if (gui->nodes[node].selected)
            put(b.border_color, 0.98f, 0.68f, 0.20f, 1);
        else
            put(b.border_color, 0.05f, 0.05f, 0.07f, 0.98f);
        b.border_width = e;
        ui::wu::radius_all(b, m.radius);
        put(b.shadow_color, 0, 0, 0, 0.5f);
        b.shadow_blur = z * 10;
        b.shadow_offset[1] = z * 3;
    }
    place_card();
    float o[2] = {gui->canvas_rect.min[0] + (gui->nodes[node].pos[0] + gui->pan[0]) * z,
                  gui->canvas_rect.min[1] + (gui->nodes[node].pos[1] + gui->pan[1]) * z};
    const ui::Cache_Lookup prev_card = ui::box_cache_lookup(ctx, ctx->boxes[card].id);

    auto record_pin = [&](Socket_Handle s, uint32_t box, float cx, float cy, Socket_Hint hint) {
        if (s >= gui->pins.size()) return;
        float pos[2] = {cx, cy};
        const float* pr = prev_card.entry.rect;
        if (box != 0 && prev_card.found && pr[2] > 1 && pr[3] > 1 && pr[2] != 1) {
            const ui::Cache_Lookup pp = ui::box_cache_lookup(ctx, ctx->boxes[box].id);
            if (pp.found) {
                const float k = m.W / pr[2];
                const float nx = o[0] + (pp.entry.rect[0] + pp.entry.rect[2] * 0.5f - pr[0]) * k;
                const float ny = o[1] + (pp.entry.rect[1] + pp.entry.rect[3] * 0.5f - pr[1]) * k;
                if (std::fabs(ny - cy) < 48) pos[0] = nx, pos[1] = ny;
            }
        }
        Pin_UI& p = gui->pins[s];
        p.pos[0] = pos[0], p.pos[1] = pos[1];
        p.box = box;
        const std::array<float, 4> c = socket_type_color(g->sockets[s].type);
        std::memcpy(p.color, c.data(), sizeof p.color);
        p.hint = hint;
        p.drawn = true;
    };
    auto hint_of = [&](Socket_Handle s) {
        const nodes::Socket_Desc* d = _find_socket_desc(schema, g->sockets[s].identifier, g->sockets[s].is_output);
        return d ? d->hint : Socket_Hint::Value;
    };
    auto mark_edit = [&](bool structural) {
        if (structural)
            gui->changes.graph_changed = true;
        else
            gui->changes.values_changed = true;
        graph_ui_mark_downstream_previews_dirty(g, gui, node);
    };

    // Header.
    const uint32_t header = ui::row_begin(ctx, "NodeHeader", fill(), fixed(m.header), 1, 0, ui::Clickable | ui::Draw_Background,
                                          m.hgap, 1, m.hpad, 1, m.hpad);
    {
        ui::UI_Box& b = ctx->boxes[header];
        const Node_UI& v = gui->nodes[node];
        const float lift = v.selected ? 0.08f : 0.0f;
        put(b.bg_color, std::min(v.header_color[0] + lift, 1.0f), std::min(v.header_color[1] + lift, 1.0f),
            std::min(v.header_color[2] + lift, 1.0f), v.header_color[3] > 0 ? v.header_color[3] : 1.0f);
        const float top = std::max(m.radius - e, 1.5f);
        b.corner_radius[0] = b.corner_radius[1] = top;
        b.corner_radius[2] = b.corner_radius[3] = v.collapsed ? top : 0;
    }
    if (ui::button(ctx, gui->nodes[node].collapsed ? ">###collapse" : "v###collapse", fixed(m.collapse), fixed(m.collapse), 3))
        gui->nodes[node].collapsed = !gui->nodes[node].collapsed;
    {
        std::string_view title = gui->nodes[node].title;
        if (title.empty()) title = schema ? schema->name : std::string_view("Node");
        const float tc[4] = {0.96f, 0.97f, 0.99f, 1};
        char buf[160];
        ui::label(ctx, fmt(buf, sizeof buf, "%.*s###node_title", (int)title.size(), title.data()), {}, {}, 0, tc);
    }
    spacer(ctx);
    if (z >= 0.7f) {
        const Badge_Style& bs = badge_style(type);
        const float pad[4] = {2, 5, 2, 5};
        ui::badge(ctx, bs.text, bs.bg, bs.fg, pad, 3);
    }
    if ((z >= 0.85f || gui->nodes[node].selected) && node_supports_preview(type)) {
        Node_UI& v = gui->nodes[node];
        if (ui::button(ctx, v.show_preview ? "P*###preview" : "P###preview", fixed(m.preview_toggle),
                       fixed(m.preview_toggle), 3)) {
            v.show_preview = !v.show_preview;
            v.preview_dirty = true;
        }
    }
    const ui::UI_Signal hs = ui::signal_from_box(ctx, header);
    ui::box_end(ctx);
    if (gui->hovered_pin == INVALID_SOCKET || gui->drag_node_moved) {
        if (ui::hovered(hs) && left_pressed(ctx) && !gui->add_node_open && ctx->hot_id == ctx->boxes[header].id) {
            _select_on_press(ctx, gui, node);
            gui->drag_node = node;
            gui->drag_node_moved = true;
        }
        if (gui->drag_node == node && (ui::pressed(hs) || ui::dragging(hs)) &&
            (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)) {
            for (size_t n = 0; n < gui->nodes.size() && n < g->nodes.size(); ++n)
                if (gui->nodes[n].selected && node_live(g, (Node_Handle)n))
                    for (int a = 0; a < 2; ++a) gui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(z);
            place_card();
            o[0] = gui->canvas_rect.min[0] + (gui->nodes[node].pos[0] + gui->pan[0]) * z;
            o[1] = gui->canvas_rect.min[1] + (gui->nodes[node].pos[1] + gui->pan[1]) * z;
        }
    }

    // Collapsed: every pin sits on the header's centre line.
    if (gui->nodes[node].collapsed) {
        const float cy = o[1] + e + m.header * 0.5f;
        const uint32_t hbox = header;
        const std::pmr::vector<Socket_Handle> ins = g->nodes[node].inputs;
        for (Socket_Handle s : ins) {
            if (!socket_live(g, s) || hint_of(s) == Socket_Hint::Inline_Property) continue;
            Pin_UI& p = gui->pins[s];
            (void)p;
            record_pin(s, 0, o[0], cy, hint_of(s));
            gui->pins[s].box = hbox;
        }
        for (Socket_Handle s : g->nodes[node].outputs) {
            if (!socket_live(g, s)) continue;
            record_pin(s, 0, o[0] + m.W, cy, hint_of(s));
            gui->pins[s].box = hbox;
        }
        gui->nodes[node].size[0] = m.w;
        gui->nodes[node].size[1] = 32;
        fit_texts_from(ctx, card);
        ui::box_end(ctx);
        ui::pop_id(ctx);
        return;
    }

    // Body.
    const float divider_color[4] = {0.06f, 0.06f, 0.08f, 0.9f};
    ui::divider(ctx, common::Src_Loc::current(), divider_color);
    const uint32_t body = ui::column_begin(ctx, "NodeBody", fill(), {}, 0, 0, ui::Clickable, m.gap, m.pad_tb, m.pad_lr,
                                           m.pad_tb, m.pad_lr);
    float y = o[1] + e + m.header + 1 + m.pad_tb;
    int rows = 0;
    auto advance = [&](float h) {
        y += h + m.gap;
        rows += 1;
    };
    const float out_anchor[2] = {1, 0.5f}, out_offset[2] = {m.pad_lr + e, 0};
    const float label_out[4] = {0.90f, 0.91f, 0.94f, 1}, label_in[4] = {0.88f, 0.90f, 0.94f, 1};

    // Outputs.
    const bool constant = type == CONSTANT_COLOR_ID || type == CONSTANT_FLOAT_ID;
    for (size_t k = 0; k < g->nodes[node].outputs.size(); ++k) {
        const Socket_Handle s = g->nodes[node].outputs[k];
        if (!socket_live(g, s)) continue;
        push_id_value(ctx, 0x200000 + (uint64_t)s);
        ui::row_begin(ctx, "OutRow", fill(), fixed(m.b), 1, 0, 0, 4);
        _row_clip_begin(ctx);
        const nodes::Socket_Desc* desc = _find_socket_desc(schema, g->sockets[s].identifier, true);
        if (constant && z >= 0.65f) {
            if (_draw_inline_socket_widget(ctx, g, gui, &g->sockets[s], desc, false)) mark_edit(false);
        } else {
            spacer(ctx);
            const std::string_view id = g->sockets[s].identifier;
            char buf[160];
            ui::label(ctx, fmt(buf, sizeof buf, "%.*s###out_label", (int)id.size(), id.data()), {}, {}, 2, label_out);
        }
        ui::box_end(ctx);
        const Socket_Hint hint = desc ? desc->hint : Socket_Hint::Value;
        const auto color = socket_type_color(g->sockets[s].type);
        const uint32_t pin = _emit_socket_pin_box(ctx, s, hint, true, out_anchor, out_offset, m.pin, color.data());
        ui::box_end(ctx);
        ui::pop_id(ctx);
        record_pin(s, pin, o[0] + m.W, y + m.b * 0.5f, hint);
        advance(m.b);
    }

    // Inline properties.
    if (z >= 0.65f) {
        for (size_t k = 0; k < g->nodes[node].inputs.size(); ++k) {
            const Socket_Handle s = g->nodes[node].inputs[k];
            if (!socket_live(g, s)) continue;
            const std::string_view id = g->sockets[s].identifier;
            const nodes::Socket_Desc* desc = _find_socket_desc(schema, id, false);
            if (!desc || desc->hint != Socket_Hint::Inline_Property) continue;
            if (type == RGB_CURVE_ID && _is_rgb_curve_internal_socket(id)) continue;
            if (type == COLOR_RAMP_ID && id == "interpolation") continue;
            push_id_value(ctx, 0x300000 + (uint64_t)s);
            ui::row_begin(ctx, "InlinePropRow", fill(), fixed(m.b), 1, 0, ui::Clip_Content, 4);
            if (_draw_inline_socket_widget(ctx, g, gui, &g->sockets[s], desc, true))
                mark_edit(g->sockets[s].type == Socket_Type::String);
            ui::box_end(ctx);
            ui::pop_id(ctx);
            advance(m.b);
        }
    }

    // Special editors and the variadic toolbar.
    if (z >= 0.65f && (type == COLOR_RAMP_ID || type == RGB_CURVE_ID)) {
        char buf[48];
        const bool ramp = type == COLOR_RAMP_ID;
        const uint64_t col_id = ui::hash_string(ctx, fmt(buf, sizeof buf, ramp ? "##node_ramp_%d" : "##node_rgb_curve_%d", (int)node));
        (void)col_id;
        const uint32_t before = (uint32_t)ctx->boxes.size();
        int result = 0;
        if (ramp)
            result = _color_ramp_editor(ctx, g, node);
        else
            result = node_rgb_curve_widget_handle(ctx, g, node) ? 1 : 0;
        float h = ramp ? 84 : z * 210;
        if (before < ctx->boxes.size()) {
            const ui::Cache_Lookup pc = ui::box_cache_lookup(ctx, ctx->boxes[before].id);
            if (pc.found && pc.entry.rect[3] > 1) h = pc.entry.rect[3];
        }
        if (result) {
            // Element groups created for an empty ramp change the node's inputs: recompile.
            mark_edit(result == 2);
            if (result == 1) gui->changes.values_changed = true;
            graph_ui_sync(g, gui);
        }
        advance(h);
    } else if (schema && schema->dynamic_kind == nodes::Schema_Dynamic_Kind::Variadic && type != COLOR_RAMP_ID) {
        const int64_t count = nodes::node_count_variadic_elements(g, node, schema);
        ui::row_begin(ctx, "VariadicToolbar", fill(), fixed(m.b), 1, 0, 0, 4);
        char buf[48];
        float tc[4];
        put(tc, ctx->theme.text);
        ui::label(ctx, fmt(buf, sizeof buf, "Stops: %lld###stops", (long long)count), {}, {}, 0, tc);
        spacer(ctx);
        bool done = false;
        const float wh = ctx->theme.property_row_height;
        if (count < schema->max_elements && ui::button(ctx, "+ Add", fixed(48), fixed(wh)))
            done = nodes::node_variadic_add_element(g, node);
        if (count > schema->min_elements && ui::button(ctx, "- Rem", fixed(48), fixed(wh)))
            done = nodes::node_variadic_remove_element(g, node);
        ui::box_end(ctx);
        if (done) {
            mark_edit(true);
            graph_ui_sync(g, gui);
        }
        advance(m.b);
    }

    // Inputs.
    const bool pbr = type == OPEN_PBR_ID;
    int prev_group = -1;
    float group_centre = 0;
    const float in_offset[2] = {-(m.pad_lr + e), 0};
    for (size_t k = 0; k < g->nodes[node].inputs.size(); ++k) {
        const Socket_Handle s = g->nodes[node].inputs[k];
        if (!socket_live(g, s)) continue;
        const std::string_view id = g->sockets[s].identifier;
        const nodes::Socket_Desc* desc = _find_socket_desc(schema, id, false);
        const Socket_Hint hint = desc ? desc->hint : Socket_Hint::Value;
        if (hint == Socket_Hint::Inline_Property) continue;
        if (type == RGB_CURVE_ID && _is_rgb_curve_internal_socket(id)) continue;
        if (type == COLOR_RAMP_ID && (id.substr(0, 4) == "pos_" || id.substr(0, 4) == "col_")) {
            record_pin(s, 0, o[0], y - m.gap, hint);
            continue;
        }
        const bool linked = g->sockets[s].link_count > 0;
        if (pbr) {
            const int grp = pbr_group_of(id);
            if (grp != prev_group) {
                prev_group = grp;
                const bool folded = gui->nodes[node].collapsed_groups & (1u << grp);
                push_id_value(ctx, (uint64_t)grp + (uint64_t)node * 31 + 0x700000);
                const uint32_t gh = ui::row_begin(ctx, "OpenPBRGroupHdr", fill(), fixed(m.group_header), 1, 0,
                                                  ui::Clickable | ui::Draw_Background, 0, 1, 4, 1, 4);
                put(ctx->boxes[gh].bg_color, 0.11f, 0.12f, 0.145f, 0.85f);
                ui::wu::radius_all(ctx->boxes[gh], 3);
                char buf[64];
                const float tc[4] = {0.72f, 0.78f, 0.88f, 1};
                ui::label(ctx,
                          fmt(buf, sizeof buf, "%s %.*s###grp_title", folded ? ">" : "v",
                              (int)PBR_GROUPS[grp].title.size(), PBR_GROUPS[grp].title.data()),
                          {}, {}, 0, tc);
                const ui::UI_Signal gs = ui::signal_from_box(ctx, gh);
                ui::box_end(ctx);
                ui::pop_id(ctx);
                if (ui::hovered(gs) && left_pressed(ctx) && !gui->add_node_open)
                    gui->nodes[node].collapsed_groups ^= (uint16_t)(1u << grp);
                group_centre = y + m.group_header * 0.5f;
                advance(m.group_header);
            }
            if ((gui->nodes[node].collapsed_groups & (1u << grp)) && !linked) {
                record_pin(s, 0, o[0], group_centre, hint);
                continue;
            }
        }
        const Socket_Type st = g->sockets[s].type;
        const bool widget = !linked && z >= 0.65f && hint != Socket_Hint::Context_Default && st != Socket_Type::Closure;
        float h = m.b;
        bool tall = false;
        if (widget) {
            if (st == Socket_Type::Vector2) h = 3 * m.b, tall = true;
            if (st == Socket_Type::Vector3) h = 4 * m.b, tall = true;
            if (st == Socket_Type::Vector4) h = 5 * m.b, tall = true;
            if (_is_texture_slot_socket(g, &g->sockets[s])) h = m.tex_row;
        }
        push_id_value(ctx, 0x400000 + (uint64_t)s);
        ui::row_begin(ctx, "InRow", fill(), fixed(h), 1, 0, 0, 4);
        _row_clip_begin(ctx);
        if (widget) {
            if (_draw_inline_socket_widget(ctx, g, gui, &g->sockets[s], desc, false)) mark_edit(false);
        } else {
            char buf[160];
            ui::label(ctx, fmt(buf, sizeof buf, "%.*s###in_label", (int)id.size(), id.data()), {}, {}, 0, label_in);
        }
        ui::box_end(ctx);
        const float anchor[2] = {0, tall ? (m.b * 0.5f) / h : 0.5f};
        const auto color = socket_type_color(st);
        const uint32_t pin = _emit_socket_pin_box(ctx, s, hint, linked, anchor, in_offset, m.pin, color.data());
        ui::box_end(ctx);
        ui::pop_id(ctx);
        record_pin(s, pin, o[0], tall ? y + m.b * 0.5f : y + h * 0.5f, hint);
        advance(h);
    }

    // Preview.
    if (gui->nodes[node].show_preview && node_supports_preview(type)) {
        const uint32_t row = ui::row_begin(ctx, "NodePreviewRow", fill(), fixed(m.thumb + 6), 1, 1);
        (void)row;
        const uint32_t tex = gui->nodes[node].preview_texture;
        if (tex != 0) {
            const uint32_t im = ui::image(ctx, tex, fixed(m.thumb), fixed(m.thumb));
            ui::wu::radius_all(ctx->boxes[im], 4);
        } else {
            float fillc[4];
            bool found = false;
            for (Socket_Handle s : g->nodes[node].inputs) {
                if (!socket_live(g, s) || g->sockets[s].type != Socket_Type::Color_RGB) continue;
                const float* v = g->sockets[s].value.f32;
                put(fillc, std::clamp(v[0], 0.0f, 1.0f), std::clamp(v[1], 0.0f, 1.0f), std::clamp(v[2], 0.0f, 1.0f), 1);
                found = true;
                break;
            }
            if (!found) {
                const auto hc = node_header_color(schema, type);
                put(fillc, hc.data());
            }
            const uint32_t sw = ui::box_begin(ctx, "PreviewThumbSwatch", ui::Draw_Background | ui::Draw_Border | ui::Draw_Text);
            ui::UI_Box& b = ctx->boxes[sw];
            box_size(b, fixed(m.thumb), fixed(m.thumb));
            put(b.bg_color, fillc);
            put(b.border_color, 0.05f, 0.05f, 0.07f, 0.9f);
            b.border_width = 1;
            ui::wu::radius_all(b, 4);
            b.text_align = 1;
            put(b.text_color, 1, 1, 1, 0.65f);
            ui::box_set_text(ctx, sw, "1:1");
            ui::box_end(ctx);
        }
        ui::box_end(ctx);
        advance(m.thumb + 6);
    }

    const ui::UI_Signal bs = ui::signal_from_box(ctx, body);
    if (ui::hovered(bs) && left_pressed(ctx) && gui->hovered_pin == INVALID_SOCKET && !gui->add_node_open &&
        ctx->hot_id == ctx->boxes[body].id)
        _select_on_press(ctx, gui, node);
    ui::box_end(ctx);

    // Size at zoom 1 from the measured height.
    const float H = 2 * e + m.header + 1 + 2 * m.pad_tb + (y - (o[1] + e + m.header + 1 + m.pad_tb)) - (rows > 0 ? m.gap : 0);
    gui->nodes[node].size[0] = m.w;
    gui->nodes[node].size[1] = std::max(H / safe_zoom(z), 32.0f);
    fit_texts_from(ctx, card);
    ui::box_end(ctx);
    ui::pop_id(ctx);
}

}  // namespace ui_nodes
