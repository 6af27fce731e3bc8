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

namespace {
// What the steps of one node_editor_draw call share.
struct Canvas_Frame {
    ui::UI_Context* ctx = nullptr;
    nodes::Node_Graph* graph = nullptr;
    Graph_UI_Context* graph_ui = nullptr;
    const float* mouse = nullptr;
    // A popup, a modal or a layer above the canvas has the input.
    bool other_popup = false;
    uint32_t canvas = 0;
    uint64_t canvas_id = 0;
    float size[2] = {0, 0};    // of the canvas rectangle
    bool over = false;         // the mouse is over the canvas,
    bool in_popup = false;     // over the add-node popup,
    bool free_input = false;   // over the canvas with nothing above it
    uint8_t pressed = 0;       // buttons pressed this frame
    bool shift = false, control = false;
};
}  // namespace

// 1-2. The pin under the mouse from last frame's pins (before the sync can
// move them), then the view records follow the graph and the frame's answers
// start empty.
static void _canvas_start_frame(Canvas_Frame& fr) {
    Graph_UI_Context* graph_ui = fr.graph_ui;
    Socket_Handle early = INVALID_SOCKET;
    if (!graph_ui->add_node_open && !fr.other_popup)
        early = nearest_pin(fr.graph, graph_ui, fr.mouse, pin_radius(std::max(graph_ui->zoom, 0.35f)));
    graph_ui_sync(fr.graph, graph_ui);
    graph_ui->changes = {};
    graph_ui->hovered_pin = early;
    graph_ui->hovered_link = INVALID_LINK;
    graph_ui->drop_target_socket = INVALID_SOCKET;
    graph_ui->cycle_warning = false;
}

// 3. The canvas box, its rectangle from the previous frame (the first real
// one frames the graph; without any, the window or 1280 x 720) and whether
// the mouse is over it.
static void _canvas_open(Canvas_Frame& fr, std::string_view id) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    ui::push_z_layer(ctx, ui::Z_Layer::Node_Canvas_Grid);
    fr.canvas = ui::box_begin(ctx, id, ui::Clickable | ui::Draw_Canvas_Grid | ui::Clip_Content);
    ui::pop_z_layer(ctx);
    graph_ui->canvas_box = fr.canvas;
    {
        ui::UI_Box& b = ctx->boxes[fr.canvas];
        box_size(b, fill(), fill());
        put(b.bg_color, 0.10f, 0.105f, 0.12f, 1);
        put(b.border_color, 0.22f, 0.23f, 0.27f, 0.45f);
        fr.canvas_id = b.id;
    }
    Canvas_Rect& rect = graph_ui->canvas_rect;
    const ui::Cache_Lookup cached = ui::box_cache_lookup(ctx, fr.canvas_id);
    if (cached.found && cached.entry.rect[2] > 1 && cached.entry.rect[3] > 1) {
        const float* r = cached.entry.rect;
        const bool first = std::fabs(rect.min[0]) < 0.1f && std::fabs(rect.min[1]) < 0.1f;
        rect.min[0] = r[0], rect.min[1] = r[1];
        rect.max[0] = r[0] + r[2], rect.max[1] = r[1] + r[3];
        if (first && (r[0] > 1 || r[1] > 1)) _frame_canvas(fr.graph, graph_ui, true);
    } else if (rect.max[0] <= rect.min[0]) {
        const bool has_window = ctx->display_size[0] > 0 && ctx->display_size[1] > 0;
        rect.min[0] = rect.min[1] = 0;
        rect.max[0] = has_window ? ctx->display_size[0] : 1280;
        rect.max[1] = has_window ? ctx->display_size[1] : 720;
    }
    fr.size[0] = rect.max[0] - rect.min[0];
    fr.size[1] = rect.max[1] - rect.min[1];
    const float* mouse = fr.mouse;
    fr.over = mouse[0] >= rect.min[0] && mouse[1] >= rect.min[1] && mouse[0] <= rect.min[0] + std::max(fr.size[0], 1.0f) &&
              mouse[1] <= rect.min[1] + std::max(fr.size[1], 1.0f);
}

// 4. Whether the mouse is over the open add-node popup (its rectangle of last
// frame, else where it opens); a press outside closes it.
static void _canvas_popup_hit(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float* mouse = fr.mouse;
    if (graph_ui->add_node_open) {
        float rect[4];
        _popup_position(graph_ui, rect);
        rect[2] = POPUP_W, rect[3] = POPUP_H;
        if (graph_ui->add_node_box_id) {
            const ui::Cache_Lookup pc = ui::box_cache_lookup(ctx, graph_ui->add_node_box_id);
            if (pc.found && pc.entry.rect[2] > 1 && pc.entry.rect[3] > 1) std::memcpy(rect, pc.entry.rect, sizeof rect);
        }
        fr.in_popup = mouse[0] >= rect[0] && mouse[0] <= rect[0] + rect[2] && mouse[1] >= rect[1] &&
                      mouse[1] <= rect[1] + rect[3];
        if (!fr.in_popup && ctx->buttons_pressed) {
            _close_add_node(graph_ui);
            ctx->active_id = 0;
        }
    }
    fr.free_input = fr.over && !fr.in_popup && !fr.other_popup;
}

// 6. Pinch and wheel aim the zoom at the mouse; a trackpad's precise scroll
// pans.
static void _canvas_zoom_and_scroll(Canvas_Frame& fr) {
    if (!fr.free_input) return;
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float* mouse = fr.mouse;
    const float base = graph_ui->target_zoom > 0.05f ? graph_ui->target_zoom : graph_ui->zoom;
    if (std::fabs(ctx->pinch) > 1e-5f) {
        graph_ui->target_zoom = std::clamp(base * std::exp(std::clamp(ctx->pinch, -0.5f, 0.5f) * 1.5f), 0.35f, 2.0f);
        graph_ui->zoom_anchor[0] = mouse[0] - graph_ui->canvas_rect.min[0];
        graph_ui->zoom_anchor[1] = mouse[1] - graph_ui->canvas_rect.min[1];
        ctx->pinch = 0;
    }
    const float* sc = ctx->scroll_delta;
    if (std::fabs(sc[0]) > 1e-4f || std::fabs(sc[1]) > 1e-4f) {
        if (!ctx->scroll_precise) {
            const float b = graph_ui->target_zoom > 0.05f ? graph_ui->target_zoom : graph_ui->zoom;
            graph_ui->target_zoom = std::clamp(std::pow(1.08f, std::clamp(sc[1], -3.0f, 3.0f)) * b, 0.35f, 2.0f);
            graph_ui->zoom_anchor[0] = mouse[0] - graph_ui->canvas_rect.min[0];
            graph_ui->zoom_anchor[1] = mouse[1] - graph_ui->canvas_rect.min[1];
        } else {
            for (int a = 0; a < 2; ++a) graph_ui->pan[a] += sc[a] / safe_zoom(graph_ui->zoom);
        }
        ctx->scroll_delta[0] = ctx->scroll_delta[1] = 0;
    }
}

// 7. The zoom eases toward its target, keeping the anchor (else the canvas
// centre) in place.
static void _canvas_ease_zoom(Canvas_Frame& fr) {
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (!(std::fabs(graph_ui->zoom - graph_ui->target_zoom) > 1e-4f)) return;
    const float dt = fr.ctx->dt;
    const float old = safe_zoom(graph_ui->zoom);
    const float step = dt <= 0 ? 0.25023842f : 1 - std::exp(-18 * std::clamp(dt, 0.001f, 0.1f));
    float now = old + (graph_ui->target_zoom - old) * step;
    if (std::fabs(now - graph_ui->target_zoom) < 0.001f) now = graph_ui->target_zoom;
    float a[2] = {graph_ui->zoom_anchor[0], graph_ui->zoom_anchor[1]};
    if (a[0] < 0 || a[1] < 0 || a[0] > fr.size[0] || a[1] > fr.size[1]) a[0] = fr.size[0] * 0.5f, a[1] = fr.size[1] * 0.5f;
    for (int k = 0; k < 2; ++k) graph_ui->pan[k] += a[k] / now - a[k] / old;
    graph_ui->zoom = now;
}

// 8. Panning with the middle or the right button; a right click that did
// not move opens the add-node popup.
static void _canvas_pan(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float* mouse = fr.mouse;
    fr.pressed = ctx->buttons_pressed;
    fr.shift = ctx->modifiers & ui::Mod_Shift, fr.control = ctx->modifiers & ui::Mod_Control;
    if (fr.free_input && (fr.pressed & ui::Button_Middle)) graph_ui->panning = true;
    if (fr.free_input && (fr.pressed & ui::Button_Right) && !fr.shift && !fr.control) {
        graph_ui->panning = true;
        graph_ui->right_press_pos[0] = mouse[0], graph_ui->right_press_pos[1] = mouse[1];
    }
    if (!graph_ui->panning) return;
    if (ctx->buttons_down & (ui::Button_Right | ui::Button_Middle)) {
        ctx->cursor = ui::UI_Cursor_Kind::Closed_Hand;
        for (int a = 0; a < 2; ++a) graph_ui->pan[a] += ctx->mouse_delta[a] / safe_zoom(graph_ui->zoom);
    } else {
        if ((ctx->buttons_released & ui::Button_Right) && fr.over && std::sqrt(dist2(mouse, graph_ui->right_press_pos)) < 5)
            _open_add_node(graph_ui, mouse);
        graph_ui->panning = false;
    }
}

// 9. Grab mode moves the selection with the mouse until a press.
static void _canvas_grab(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (!graph_ui->grab_mode) return;
    if (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)
        for (size_t n = 0; n < graph_ui->nodes.size(); ++n)
            if (graph_ui->nodes[n].selected && node_live(fr.graph, (Node_Handle)n))
                for (int a = 0; a < 2; ++a) graph_ui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(graph_ui->zoom);
    if (fr.pressed & (ui::Button_Left | ui::Button_Right)) graph_ui->grab_mode = false;
}

// 10. Keys: Escape closes the popup; otherwise the canvas keys, unless a
// text field has the keyboard or another widget is active.
static void _canvas_keys(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (graph_ui->add_node_open) {
        for (const ui::UI_Key_Event& e : ctx->key_events)
            if (e.key == ui::Key_Escape) _close_add_node(graph_ui);
        return;
    }
    const auto focused = ctx->typed_states.find(ctx->focus_id);
    const bool text_focus = ctx->focus_id != 0 && focused != ctx->typed_states.end() &&
                            focused->second.type == ui::state_type_tag<ui::Text_Edit_State>();
    if (!text_focus && fr.over && (ctx->active_id == 0 || ctx->active_id == fr.canvas_id))
        _handle_keys(ctx, fr.graph, graph_ui);
}

// 11. The grid follows pan and zoom.
static void _canvas_follow_grid(Canvas_Frame& fr) {
    ui::UI_Box& b = fr.ctx->boxes[fr.canvas];
    b.scroll[0] = fr.graph_ui->pan[0], b.scroll[1] = fr.graph_ui->pan[1];
    b.border_width = fr.graph_ui->zoom;
    b.corner_radius[0] = GRID_STEP;
}

// 12-13. The cards in draw order with the theme scaled by the zoom; every
// pin is undrawn until its card draws it.
static void _canvas_draw_cards(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    for (Pin_UI& p : graph_ui->pins) p.drawn = false;
    graph_ui->theme_backup = ctx->theme;
    _scale_theme(&ctx->theme, graph_ui->zoom);
    {
        // Frame memory, not a scope: widgets inside the cards keep draw records there until the frame ends.
        std::pmr::vector<int32_t> order(graph_ui->draw_order.begin(), graph_ui->draw_order.end(), common::temp_allocator());
        for (size_t k = 0; k < order.size(); ++k) {
            const Node_Handle n = (Node_Handle)order[k];
            if (!node_live(graph, n) || n >= graph_ui->nodes.size()) continue;
            if (graph->nodes[n].type_id == REROUTE_ID)
                _draw_reroute_node(ctx, graph, graph_ui, n, (uint16_t)std::min<size_t>(k, 0xFFFF));
            else
                _draw_standard_node(ctx, graph, graph_ui, n);
        }
    }
    ctx->theme = graph_ui->theme_backup;
}

// 15-16. A press on a pin starts a link drag; a drag in progress follows the
// mouse and ends with the button.
static void _canvas_link_drag(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (left_pressed(ctx) && fr.over && !fr.in_popup && !graph_ui->add_node_open &&
        graph_ui->hovered_pin != INVALID_SOCKET && !graph_ui->link_drag_active)
        _start_link_drag(ctx, fr.graph, graph_ui, graph_ui->hovered_pin);
    if (graph_ui->link_drag_active) _update_link_drag(ctx, fr.graph, graph_ui, fr.over);
}

// 17. Knife line: a right drag with Control cuts the wires it crosses, with
// Shift it puts a reroute dot on each.
static void _canvas_knife(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float* mouse = fr.mouse;
    if (fr.free_input && (fr.pressed & ui::Button_Right) && (fr.shift || fr.control)) {
        graph_ui->gesture_active = true;
        graph_ui->gesture_inserts_reroutes = fr.shift;
        graph_ui->gesture_start[0] = mouse[0], graph_ui->gesture_start[1] = mouse[1];
        graph_ui->panning = false;
    }
    if (!graph_ui->gesture_active) return;
    if (!(ctx->buttons_down & ui::Button_Right)) {
        _finish_knife(fr.graph, graph_ui, mouse);
        graph_ui->gesture_active = false;
        return;
    }
    float c[4];
    if (graph_ui->gesture_inserts_reroutes)
        put(c, 0.35f, 0.85f, 1.0f, 0.95f);
    else
        put(c, 1.0f, 0.35f, 0.35f, 0.95f);
    ui::UI_Link l;
    l.start[0] = graph_ui->gesture_start[0], l.start[1] = graph_ui->gesture_start[1];
    l.end[0] = mouse[0], l.end[1] = mouse[1];
    l.clip_box = fr.canvas;
    std::memcpy(l.start_color, c, sizeof c);
    std::memcpy(l.end_color, c, sizeof c);
    l.thickness = 1.5f;
    l.tangent_length = 1.0f / 16;  // straight
    l.dash_period = 8;
    l.front = true;
    ui::draw_bezier_link(ctx, l);
}

// The marquee rectangle x0..x1, y0..y1 (screen) and the cards it touches:
// they are selected, the others deselected unless Shift adds.
static void _canvas_marquee_select(Canvas_Frame& fr, float x0, float y0, float x1, float y1) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    ui::push_z_layer(ctx, ui::Z_Layer::Node_Wires_Front);
    const uint32_t box =
        ui::box_begin(ctx, "NodeCanvasMarquee", ui::Floating | ui::No_Hit | ui::Draw_Background | ui::Draw_Border);
    ui::UI_Box& b = ctx->boxes[box];
    box_size(b, fixed(x1 - x0), fixed(y1 - y0));
    b.fixed_pos[0] = x0 - graph_ui->canvas_rect.min[0], b.fixed_pos[1] = y0 - graph_ui->canvas_rect.min[1];
    put(b.bg_color, 0.35f, 0.58f, 0.95f, 0.18f);
    put(b.border_color, 0.45f, 0.70f, 1.0f, 0.85f);
    b.border_width = 1;
    ui::wu::radius_all(b, 2);
    ui::box_end(ctx);
    ui::pop_z_layer(ctx);
    const float zoom = graph_ui->zoom;
    for (size_t n = 0; n < graph_ui->nodes.size() && n < fr.graph->nodes.size(); ++n) {
        if (!node_live(fr.graph, (Node_Handle)n)) continue;
        Node_UI& v = graph_ui->nodes[n];
        const float nx0 = graph_ui->canvas_rect.min[0] + (v.pos[0] + graph_ui->pan[0]) * zoom;
        const float ny0 = graph_ui->canvas_rect.min[1] + (v.pos[1] + graph_ui->pan[1]) * zoom;
        const float nx1 = nx0 + v.size[0] * zoom, ny1 = ny0 + v.size[1] * zoom;
        const bool hit = nx0 <= x1 && nx1 >= x0 && ny0 <= y1 && ny1 >= y0;
        if (hit)
            v.selected = true;
        else if (!fr.shift)
            v.selected = false;
    }
}

// 18. Marquee selection: a left press on the empty canvas starts it (and,
// without Shift, clears the selection); the drag selects.
static void _canvas_marquee(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float* mouse = fr.mouse;
    if (left_pressed(ctx) && fr.over && ctx->hovered_id == fr.canvas_id && !graph_ui->link_drag_active &&
        graph_ui->hovered_pin == INVALID_SOCKET && !graph_ui->add_node_open && !fr.other_popup) {
        graph_ui->marquee_active = true;
        graph_ui->marquee_start[0] = mouse[0], graph_ui->marquee_start[1] = mouse[1];
        if (!fr.shift)
            for (Node_UI& v : graph_ui->nodes) v.selected = false;
    }
    if (!graph_ui->marquee_active) return;
    if (!left_down(ctx)) {
        graph_ui->marquee_active = false;
        return;
    }
    const float x0 = std::min(graph_ui->marquee_start[0], mouse[0]), x1 = std::max(graph_ui->marquee_start[0], mouse[0]);
    const float y0 = std::min(graph_ui->marquee_start[1], mouse[1]), y1 = std::max(graph_ui->marquee_start[1], mouse[1]);
    if (x1 - x0 > 2 || y1 - y0 > 2) _canvas_marquee_select(fr, x0, y0, x1, y1);
}

// 19-21. Wires, the toolbar and the add-node popup. A closed popup leaves no
// keyboard focus behind in its search field (the canvas keys would stay off).
static void _canvas_overlays(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    _draw_wires(ctx, fr.graph, graph_ui, fr.over);
    _draw_toolbar(ctx, fr.graph, graph_ui);
    if (graph_ui->add_node_open) _draw_add_node_popup(ctx, fr.graph, graph_ui);
    if (!graph_ui->add_node_open && graph_ui->add_node_search_field) {
        if (ctx->focus_id == graph_ui->add_node_search_field) ctx->focus_id = 0;
        graph_ui->add_node_search_field = 0;
    }
}

// 23. A texture dropped on the canvas becomes an image texture node there.
static void _canvas_accept_texture_drop(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const ui::Drop_Result<int64_t> drop = ui::drag_drop_target_accept<int64_t>(ctx, "TEXTURE_SLOT");
    if (!drop.accepted) return;
    const nodes::Node_Schema* tex = nodes::schema_find_by_type_id(IMAGE_TEXTURE_ID);
    float cp[2];
    screen_to_canvas(graph_ui, fr.mouse, cp);
    if (!tex || drop.payload < INT32_MIN || drop.payload > INT32_MAX) return;
    const Node_Handle n = node_ui_instantiate(graph, tex, graph_ui, cp);
    if (n == INVALID_NODE) return;
    const Socket_Handle s = nodes::socket_find_by_identifier(graph, n, false, "texture_index");
    if (s != INVALID_SOCKET) graph->sockets[s].value = nodes::socket_value_int((int32_t)drop.payload);
    graph_ui_select_single(graph_ui, n);
    graph_ui_bring_to_front(graph_ui, n);
    graph_ui->changes.graph_changed = true;
}

Node_Editor_Changes node_editor_draw(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                     std::string_view id) {
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/node_editor_draw] ctx is nil");
    LMK_ASSERT(graph != nullptr, "[ui_nodes/node_editor_draw] graph is nil");
    LMK_ASSERT(graph_ui != nullptr, "[ui_nodes/node_editor_draw] graph_ui is nil");
    Canvas_Frame fr{.ctx = ctx,
                    .graph = graph,
                    .graph_ui = graph_ui,
                    .mouse = ctx->mouse_pos,
                    .other_popup = ctx->popup_stack_len > 0 || ctx->modal_id != 0 ||
                                   (uint8_t)ctx->blocking_layer > (uint8_t)ui::Z_Layer::Dock_Splitters};

    _canvas_start_frame(fr);
    _canvas_open(fr, id);
    _canvas_popup_hit(fr);
    _canvas_zoom_and_scroll(fr);
    _canvas_ease_zoom(fr);
    _canvas_pan(fr);
    _canvas_grab(fr);
    _canvas_keys(fr);
    _canvas_follow_grid(fr);
    _canvas_draw_cards(fr);
    // 14. The pin under the mouse from this frame's pins.
    if (!graph_ui->add_node_open && !fr.other_popup)
        graph_ui->hovered_pin = nearest_pin(graph, graph_ui, fr.mouse, pin_radius(graph_ui->zoom));
    _canvas_link_drag(fr);
    _canvas_knife(fr);
    _canvas_marquee(fr);
    _canvas_overlays(fr);

    // 22. A card drag ends with the button.
    if (!left_down(ctx)) {
        graph_ui->drag_node = INVALID_NODE;
        graph_ui->drag_node_moved = false;
    }

    // Canvas signal (hover, presses), then the box closes and can take drops.
    (void)ui::signal_from_box(ctx, fr.canvas);
    ui::box_end(ctx);
    _canvas_accept_texture_drop(fr);
    return graph_ui->changes;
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

// Measures of one card at one zoom, in screen pixels unless said otherwise.
struct Card_Measures {
    float zoom;
    float width;         // canvas units: the card's width at zoom 1
    float screen_width;  // the card's width on screen
    float header, row, gap, pad_tb, pad_lr, hpad, hgap, radius, border, pin, collapse, preview_toggle, group_header,
        tex_row, thumb;
};

Card_Measures card_measures(const Node_UI& view, nodes::Node_Type_Id type, float zoom) {
    Card_Measures m;
    m.zoom = zoom;
    const bool wide = type == OPEN_PBR_ID || type == COLOR_RAMP_ID || type == RGB_CURVE_ID;
    m.width = std::max(view.size[0], wide ? 268.0f : type == REROUTE_ID ? 16.0f : 240.0f);
    m.screen_width = std::max(R(zoom * m.width), 80.0f);
    m.header = scaled(zoom, 32, 16);
    m.row = scaled(zoom, 28, 16);
    m.gap = scaled(zoom, 6, 2);
    m.pad_tb = scaled(zoom, 8, 3);
    m.pad_lr = scaled(zoom, 12, 4);
    m.hpad = scaled(zoom, 8, 3);
    m.hgap = scaled(zoom, 5, 2);
    m.radius = std::max(zoom * 6, 4.0f);
    m.border = view.selected ? 2.0f : 1.25f;
    m.pin = scaled(zoom, 11, 6);
    m.collapse = scaled(zoom, 20, 12);
    m.preview_toggle = scaled(zoom, 22, 14);
    m.group_header = scaled(zoom, 20, 15);
    m.tex_row = scaled(zoom, 56, 44);
    m.thumb = scaled(zoom, 72, 54);
    return m;
}

// What the steps of one card share.
struct Card_Frame {
    ui::UI_Context* ctx = nullptr;
    nodes::Node_Graph* graph = nullptr;
    Graph_UI_Context* graph_ui = nullptr;
    Node_Handle node = INVALID_NODE;
    nodes::Node_Type_Id type = 0;
    const nodes::Node_Schema* schema = nullptr;
    float zoom = 1;
    Card_Measures measures{};
    uint32_t card = 0;            // the card's box
    ui::Cache_Lookup prev_card{};  // its rectangle last frame
    float origin[2] = {0, 0};     // its top-left corner on screen
    float y = 0;                  // screen top of the next body row
    int rows = 0;                 // body rows laid out so far
};

// Labels and values below this zoom give way to bare pins.
constexpr float CARD_WIDGET_ZOOM = 0.65f;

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

// The card box follows the node's position (canvas units) under pan and zoom;
// `origin` is its top-left corner on screen.
static void _card_place(Card_Frame& fr) {
    const Graph_UI_Context* graph_ui = fr.graph_ui;
    const Node_UI& view = graph_ui->nodes[fr.node];
    ui::UI_Box& b = fr.ctx->boxes[fr.card];
    b.fixed_pos[0] = (view.pos[0] + graph_ui->pan[0]) * fr.zoom;
    b.fixed_pos[1] = (view.pos[1] + graph_ui->pan[1]) * fr.zoom;
    fr.origin[0] = graph_ui->canvas_rect.min[0] + (view.pos[0] + graph_ui->pan[0]) * fr.zoom;
    fr.origin[1] = graph_ui->canvas_rect.min[1] + (view.pos[1] + graph_ui->pan[1]) * fr.zoom;
}

// Card box: floating in the canvas at the node's place in the draw order,
// with the selection's border.
static void _card_open(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    const Graph_UI_Context* graph_ui = fr.graph_ui;
    const Card_Measures& m = fr.measures;
    const bool selected = graph_ui->nodes[fr.node].selected;
    uint16_t order = 0;
    for (size_t k = 0; k < graph_ui->draw_order.size(); ++k)
        if (graph_ui->draw_order[k] == (int32_t)fr.node) order = (uint16_t)std::min<size_t>(k, 0xFFFF);

    push_id_value(ctx, 0x100000 + (uint64_t)fr.node);
    ui::push_z_layer(ctx, selected ? ui::Z_Layer::Node_Cards_Active : ui::Z_Layer::Node_Cards);
    fr.card = ui::box_begin(ctx, "NodeCard",
                            ui::Floating | ui::Hoverable | ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
    ui::pop_z_layer(ctx);
    {
        const float border = m.border;
        ui::UI_Box& b = ctx->boxes[fr.card];
        b.z_order = order;
        box_size(b, fixed(m.screen_width), {});
        b.layout_axis = ui::Axis::Y;
        ui::wu::pad(b, border, border, border, border);
        put(b.bg_color, 0.15f, 0.16f, 0.185f, 0.96f);
        if (selected)
            put(b.border_color, 0.98f, 0.68f, 0.20f, 1);
        else
            put(b.border_color, 0.05f, 0.05f, 0.07f, 0.98f);
        b.border_width = border;
        ui::wu::radius_all(b, m.radius);
        put(b.shadow_color, 0, 0, 0, 0.5f);
        b.shadow_blur = fr.zoom * 10;
        b.shadow_offset[1] = fr.zoom * 3;
    }
    _card_place(fr);
    fr.prev_card = ui::box_cache_lookup(ctx, ctx->boxes[fr.card].id);
}

// Records where a socket's pin is this frame, for picking and for the wires:
// the pin box's centre in last frame's card rectangle, scaled to this frame's
// card, when it lies near (cx, cy); else (cx, cy).
static void _card_record_pin(Card_Frame& fr, Socket_Handle socket, uint32_t box, float cx, float cy, Socket_Hint hint) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (socket >= graph_ui->pins.size()) return;
    float pos[2] = {cx, cy};
    const float* pr = fr.prev_card.entry.rect;
    if (box != 0 && fr.prev_card.found && pr[2] > 1 && pr[3] > 1 && pr[2] != 1) {
        const ui::Cache_Lookup pp = ui::box_cache_lookup(ctx, ctx->boxes[box].id);
        if (pp.found) {
            const float k = fr.measures.screen_width / pr[2];
            const float nx = fr.origin[0] + (pp.entry.rect[0] + pp.entry.rect[2] * 0.5f - pr[0]) * k;
            const float ny = fr.origin[1] + (pp.entry.rect[1] + pp.entry.rect[3] * 0.5f - pr[1]) * k;
            if (std::fabs(ny - cy) < 48) pos[0] = nx, pos[1] = ny;
        }
    }
    Pin_UI& p = graph_ui->pins[socket];
    p.pos[0] = pos[0], p.pos[1] = pos[1];
    p.box = box;
    const std::array<float, 4> c = socket_type_color(fr.graph->sockets[socket].type);
    std::memcpy(p.color, c.data(), sizeof p.color);
    p.hint = hint;
    p.drawn = true;
}

static Socket_Hint _card_hint_of(const Card_Frame& fr, Socket_Handle socket) {
    const nodes::Node_Socket& s = fr.graph->sockets[socket];
    const nodes::Socket_Desc* d = _find_socket_desc(fr.schema, s.identifier, s.is_output);
    return d ? d->hint : Socket_Hint::Value;
}

// An edit in the card: a structural one asks for a recompile, a value one for
// new uniforms; either makes the previews downstream stale.
static void _card_mark_edit(Card_Frame& fr, bool structural) {
    if (structural)
        fr.graph_ui->changes.graph_changed = true;
    else
        fr.graph_ui->changes.values_changed = true;
    graph_ui_mark_downstream_previews_dirty(fr.graph, fr.graph_ui, fr.node);
}

// The next body row starts below one of height `h`.
static void _card_advance(Card_Frame& fr, float h) {
    fr.y += h + fr.measures.gap;
    fr.rows += 1;
}

// Header: collapse button, title, origin badge (from zoom 0.7) and preview
// toggle (from zoom 0.85 or when selected). Returns the header box, closed,
// and its signal.
static uint32_t _card_header(Card_Frame& fr, ui::UI_Signal* signal) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const Card_Measures& m = fr.measures;
    Node_UI& view = graph_ui->nodes[fr.node];
    const uint32_t header = ui::row_begin(ctx, "NodeHeader", fill(), fixed(m.header), 1, 0,
                                          ui::Clickable | ui::Draw_Background, m.hgap, 1, m.hpad, 1, m.hpad);
    {
        ui::UI_Box& b = ctx->boxes[header];
        const float lift = view.selected ? 0.08f : 0.0f;
        put(b.bg_color, std::min(view.header_color[0] + lift, 1.0f), std::min(view.header_color[1] + lift, 1.0f),
            std::min(view.header_color[2] + lift, 1.0f), view.header_color[3] > 0 ? view.header_color[3] : 1.0f);
        const float top = std::max(m.radius - m.border, 1.5f);
        b.corner_radius[0] = b.corner_radius[1] = top;
        b.corner_radius[2] = b.corner_radius[3] = view.collapsed ? top : 0;
    }
    if (ui::button(ctx, view.collapsed ? ">###collapse" : "v###collapse", fixed(m.collapse), fixed(m.collapse), 3))
        view.collapsed = !view.collapsed;
    {
        std::string_view title = view.title;
        if (title.empty()) title = fr.schema ? fr.schema->name : std::string_view("Node");
        const float tc[4] = {0.96f, 0.97f, 0.99f, 1};
        char buf[160];
        ui::label(ctx, fmt(buf, sizeof buf, "%.*s###node_title", (int)title.size(), title.data()), {}, {}, 0, tc);
    }
    spacer(ctx);
    if (fr.zoom >= 0.7f) {
        const Badge_Style& bs = badge_style(fr.type);
        const float pad[4] = {2, 5, 2, 5};
        ui::badge(ctx, bs.text, bs.bg, bs.fg, pad, 3);
    }
    if ((fr.zoom >= 0.85f || view.selected) && node_supports_preview(fr.type)) {
        if (ui::button(ctx, view.show_preview ? "P*###preview" : "P###preview", fixed(m.preview_toggle),
                       fixed(m.preview_toggle), 3)) {
            view.show_preview = !view.show_preview;
            view.preview_dirty = true;
        }
    }
    *signal = ui::signal_from_box(ctx, header);
    ui::box_end(ctx);
    return header;
}

// A press on the header selects the node and starts a drag that moves every
// selected node (unless a pin took the press).
static void _card_header_drag(Card_Frame& fr, uint32_t header, const ui::UI_Signal& hs) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (graph_ui->hovered_pin != INVALID_SOCKET && !graph_ui->drag_node_moved) return;
    if (ui::hovered(hs) && left_pressed(ctx) && !graph_ui->add_node_open && ctx->hot_id == ctx->boxes[header].id) {
        _select_on_press(ctx, graph_ui, fr.node);
        graph_ui->drag_node = fr.node;
        graph_ui->drag_node_moved = true;
    }
    if (graph_ui->drag_node == fr.node && (ui::pressed(hs) || ui::dragging(hs)) &&
        (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)) {
        for (size_t n = 0; n < graph_ui->nodes.size() && n < graph->nodes.size(); ++n)
            if (graph_ui->nodes[n].selected && node_live(graph, (Node_Handle)n))
                for (int a = 0; a < 2; ++a) graph_ui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(fr.zoom);
        _card_place(fr);
    }
}

// Collapsed: every pin (but inline properties) sits on the header's centre
// line and belongs to the header box.
static void _card_collapsed_pins(Card_Frame& fr, uint32_t header) {
    nodes::Node_Graph* graph = fr.graph;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float cy = fr.origin[1] + fr.measures.border + fr.measures.header * 0.5f;
    for (Socket_Handle s : graph->nodes[fr.node].inputs) {
        if (!socket_live(graph, s) || _card_hint_of(fr, s) == Socket_Hint::Inline_Property) continue;
        _card_record_pin(fr, s, 0, fr.origin[0], cy, _card_hint_of(fr, s));
        graph_ui->pins[s].box = header;
    }
    for (Socket_Handle s : graph->nodes[fr.node].outputs) {
        if (!socket_live(graph, s)) continue;
        _card_record_pin(fr, s, 0, fr.origin[0] + fr.measures.screen_width, cy, _card_hint_of(fr, s));
        graph_ui->pins[s].box = header;
    }
}

// Outputs: a row per output with its label (or, on a constant node, its
// value) and the pin on the right edge.
static void _card_outputs(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const Card_Measures& m = fr.measures;
    const float out_anchor[2] = {1, 0.5f}, out_offset[2] = {m.pad_lr + m.border, 0};
    const float label_color[4] = {0.90f, 0.91f, 0.94f, 1};
    const bool constant = fr.type == CONSTANT_COLOR_ID || fr.type == CONSTANT_FLOAT_ID;
    for (size_t k = 0; k < graph->nodes[fr.node].outputs.size(); ++k) {
        const Socket_Handle s = graph->nodes[fr.node].outputs[k];
        if (!socket_live(graph, s)) continue;
        push_id_value(ctx, 0x200000 + (uint64_t)s);
        ui::row_begin(ctx, "OutRow", fill(), fixed(m.row), 1, 0, 0, 4);
        _row_clip_begin(ctx);
        const nodes::Socket_Desc* desc = _find_socket_desc(fr.schema, graph->sockets[s].identifier, true);
        if (constant && fr.zoom >= CARD_WIDGET_ZOOM) {
            if (_draw_inline_socket_widget(ctx, graph, fr.graph_ui, &graph->sockets[s], desc, false))
                _card_mark_edit(fr, false);
        } else {
            spacer(ctx);
            const std::string_view id = graph->sockets[s].identifier;
            char buf[160];
            ui::label(ctx, fmt(buf, sizeof buf, "%.*s###out_label", (int)id.size(), id.data()), {}, {}, 2, label_color);
        }
        ui::box_end(ctx);
        const Socket_Hint hint = desc ? desc->hint : Socket_Hint::Value;
        const auto color = socket_type_color(graph->sockets[s].type);
        const uint32_t pin = _emit_socket_pin_box(ctx, s, hint, true, out_anchor, out_offset, m.pin, color.data());
        ui::box_end(ctx);
        ui::pop_id(ctx);
        _card_record_pin(fr, s, pin, fr.origin[0] + m.screen_width, fr.y + m.row * 0.5f, hint);
        _card_advance(fr, m.row);
    }
}

// Inline properties: inputs that are settings of the node, not pins (the
// curve's point storage and the ramp's interpolation have their editors).
static void _card_inline_properties(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    if (!(fr.zoom >= CARD_WIDGET_ZOOM)) return;
    for (size_t k = 0; k < graph->nodes[fr.node].inputs.size(); ++k) {
        const Socket_Handle s = graph->nodes[fr.node].inputs[k];
        if (!socket_live(graph, s)) continue;
        const std::string_view id = graph->sockets[s].identifier;
        const nodes::Socket_Desc* desc = _find_socket_desc(fr.schema, id, false);
        if (!desc || desc->hint != Socket_Hint::Inline_Property) continue;
        if (fr.type == RGB_CURVE_ID && _is_rgb_curve_internal_socket(id)) continue;
        if (fr.type == COLOR_RAMP_ID && id == "interpolation") continue;
        push_id_value(ctx, 0x300000 + (uint64_t)s);
        ui::row_begin(ctx, "InlinePropRow", fill(), fixed(fr.measures.row), 1, 0, ui::Clip_Content, 4);
        if (_draw_inline_socket_widget(ctx, graph, fr.graph_ui, &graph->sockets[s], desc, true))
            _card_mark_edit(fr, graph->sockets[s].type == Socket_Type::String);
        ui::box_end(ctx);
        ui::pop_id(ctx);
        _card_advance(fr, fr.measures.row);
    }
}

// The colour ramp's or the RGB curve's editor, as tall as it was laid out
// last frame.
static void _card_ramp_or_curve_editor(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const bool ramp = fr.type == COLOR_RAMP_ID;
    const uint32_t before = (uint32_t)ctx->boxes.size();
    int result = 0;
    if (ramp)
        result = _color_ramp_editor(ctx, graph, fr.node);
    else
        result = node_rgb_curve_widget_handle(ctx, graph, fr.node) ? 1 : 0;
    float h = ramp ? 84 : fr.zoom * 210;
    if (before < ctx->boxes.size()) {
        const ui::Cache_Lookup pc = ui::box_cache_lookup(ctx, ctx->boxes[before].id);
        if (pc.found && pc.entry.rect[3] > 1) h = pc.entry.rect[3];
    }
    if (result) {
        // Element groups created for an empty ramp change the node's inputs: recompile.
        _card_mark_edit(fr, result == 2);
        if (result == 1) fr.graph_ui->changes.values_changed = true;
        graph_ui_sync(graph, fr.graph_ui);
    }
    _card_advance(fr, h);
}

// The element count of a variadic node with its add and remove buttons.
static void _card_variadic_toolbar(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const nodes::Node_Schema* schema = fr.schema;
    const int64_t count = nodes::node_count_variadic_elements(graph, fr.node, schema);
    ui::row_begin(ctx, "VariadicToolbar", fill(), fixed(fr.measures.row), 1, 0, 0, 4);
    char buf[48];
    float tc[4];
    put(tc, ctx->theme.text);
    ui::label(ctx, fmt(buf, sizeof buf, "Stops: %lld###stops", (long long)count), {}, {}, 0, tc);
    spacer(ctx);
    bool done = false;
    const float wh = ctx->theme.property_row_height;
    if (count < schema->max_elements && ui::button(ctx, "+ Add", fixed(48), fixed(wh)))
        done = nodes::node_variadic_add_element(graph, fr.node);
    if (count > schema->min_elements && ui::button(ctx, "- Rem", fixed(48), fixed(wh)))
        done = nodes::node_variadic_remove_element(graph, fr.node);
    ui::box_end(ctx);
    if (done) {
        _card_mark_edit(fr, true);
        graph_ui_sync(graph, fr.graph_ui);
    }
    _card_advance(fr, fr.measures.row);
}

// The foldable header of an Open PBR input group; returns the screen y of
// its centre line, where the pins of a folded group sit.
static float _card_pbr_group_header(Card_Frame& fr, int group) {
    ui::UI_Context* ctx = fr.ctx;
    Node_UI& view = fr.graph_ui->nodes[fr.node];
    const bool folded = view.collapsed_groups & (1u << group);
    push_id_value(ctx, (uint64_t)group + (uint64_t)fr.node * 31 + 0x700000);
    const uint32_t gh = ui::row_begin(ctx, "OpenPBRGroupHdr", fill(), fixed(fr.measures.group_header), 1, 0,
                                      ui::Clickable | ui::Draw_Background, 0, 1, 4, 1, 4);
    put(ctx->boxes[gh].bg_color, 0.11f, 0.12f, 0.145f, 0.85f);
    ui::wu::radius_all(ctx->boxes[gh], 3);
    char buf[64];
    const float tc[4] = {0.72f, 0.78f, 0.88f, 1};
    ui::label(ctx,
              fmt(buf, sizeof buf, "%s %.*s###grp_title", folded ? ">" : "v", (int)PBR_GROUPS[group].title.size(),
                  PBR_GROUPS[group].title.data()),
              {}, {}, 0, tc);
    const ui::UI_Signal gs = ui::signal_from_box(ctx, gh);
    ui::box_end(ctx);
    ui::pop_id(ctx);
    if (ui::hovered(gs) && left_pressed(ctx) && !fr.graph_ui->add_node_open)
        view.collapsed_groups ^= (uint16_t)(1u << group);
    const float centre = fr.y + fr.measures.group_header * 0.5f;
    _card_advance(fr, fr.measures.group_header);
    return centre;
}

// One input row: the value editor when the input is unlinked and has one
// (vectors take a row per component, texture slots a thumbnail row), else its
// label; the pin on the left edge, level with the first line.
static void _card_input_row(Card_Frame& fr, Socket_Handle s, const nodes::Socket_Desc* desc, Socket_Hint hint,
                            bool linked) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const Card_Measures& m = fr.measures;
    const std::string_view id = graph->sockets[s].identifier;
    const Socket_Type st = graph->sockets[s].type;
    const bool widget =
        !linked && fr.zoom >= CARD_WIDGET_ZOOM && hint != Socket_Hint::Context_Default && st != Socket_Type::Closure;
    float h = m.row;
    bool tall = false;
    if (widget) {
        if (st == Socket_Type::Vector2) h = 3 * m.row, tall = true;
        if (st == Socket_Type::Vector3) h = 4 * m.row, tall = true;
        if (st == Socket_Type::Vector4) h = 5 * m.row, tall = true;
        if (_is_texture_slot_socket(graph, &graph->sockets[s])) h = m.tex_row;
    }
    push_id_value(ctx, 0x400000 + (uint64_t)s);
    ui::row_begin(ctx, "InRow", fill(), fixed(h), 1, 0, 0, 4);
    _row_clip_begin(ctx);
    if (widget) {
        if (_draw_inline_socket_widget(ctx, graph, fr.graph_ui, &graph->sockets[s], desc, false)) _card_mark_edit(fr, false);
    } else {
        const float label_color[4] = {0.88f, 0.90f, 0.94f, 1};
        char buf[160];
        ui::label(ctx, fmt(buf, sizeof buf, "%.*s###in_label", (int)id.size(), id.data()), {}, {}, 0, label_color);
    }
    ui::box_end(ctx);
    const float anchor[2] = {0, tall ? (m.row * 0.5f) / h : 0.5f};
    const float in_offset[2] = {-(m.pad_lr + m.border), 0};
    const auto color = socket_type_color(st);
    const uint32_t pin = _emit_socket_pin_box(ctx, s, hint, linked, anchor, in_offset, m.pin, color.data());
    ui::box_end(ctx);
    ui::pop_id(ctx);
    _card_record_pin(fr, s, pin, fr.origin[0], tall ? fr.y + m.row * 0.5f : fr.y + h * 0.5f, hint);
    _card_advance(fr, h);
}

// Inputs. The ramp's stops are edited in the ramp editor: their pins sit
// under the editor. The Open PBR node groups its inputs under foldable
// headers; the pins of a folded group sit on its header, linked ones keep
// their rows.
static void _card_inputs(Card_Frame& fr) {
    nodes::Node_Graph* graph = fr.graph;
    const bool pbr = fr.type == OPEN_PBR_ID;
    int prev_group = -1;
    float group_centre = 0;
    for (size_t k = 0; k < graph->nodes[fr.node].inputs.size(); ++k) {
        const Socket_Handle s = graph->nodes[fr.node].inputs[k];
        if (!socket_live(graph, s)) continue;
        const std::string_view id = graph->sockets[s].identifier;
        const nodes::Socket_Desc* desc = _find_socket_desc(fr.schema, id, false);
        const Socket_Hint hint = desc ? desc->hint : Socket_Hint::Value;
        if (hint == Socket_Hint::Inline_Property) continue;
        if (fr.type == RGB_CURVE_ID && _is_rgb_curve_internal_socket(id)) continue;
        if (fr.type == COLOR_RAMP_ID && (id.substr(0, 4) == "pos_" || id.substr(0, 4) == "col_")) {
            _card_record_pin(fr, s, 0, fr.origin[0], fr.y - fr.measures.gap, hint);
            continue;
        }
        const bool linked = graph->sockets[s].link_count > 0;
        if (pbr) {
            const int group = pbr_group_of(id);
            if (group != prev_group) {
                prev_group = group;
                group_centre = _card_pbr_group_header(fr, group);
            }
            if ((fr.graph_ui->nodes[fr.node].collapsed_groups & (1u << group)) && !linked) {
                _card_record_pin(fr, s, 0, fr.origin[0], group_centre, hint);
                continue;
            }
        }
        _card_input_row(fr, s, desc, hint, linked);
    }
}

// Preview: the node's rendered thumbnail, or until there is one a swatch of
// its first colour input (else of its header colour).
static void _card_preview(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const Card_Measures& m = fr.measures;
    ui::row_begin(ctx, "NodePreviewRow", fill(), fixed(m.thumb + 6), 1, 1);
    const uint32_t tex = fr.graph_ui->nodes[fr.node].preview_texture;
    if (tex != 0) {
        const uint32_t im = ui::image(ctx, tex, fixed(m.thumb), fixed(m.thumb));
        ui::wu::radius_all(ctx->boxes[im], 4);
    } else {
        float fillc[4];
        bool found = false;
        for (Socket_Handle s : graph->nodes[fr.node].inputs) {
            if (!socket_live(graph, s) || graph->sockets[s].type != Socket_Type::Color_RGB) continue;
            const float* v = graph->sockets[s].value.f32;
            put(fillc, std::clamp(v[0], 0.0f, 1.0f), std::clamp(v[1], 0.0f, 1.0f), std::clamp(v[2], 0.0f, 1.0f), 1);
            found = true;
            break;
        }
        if (!found) {
            const auto hc = node_header_color(fr.schema, fr.type);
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
    _card_advance(fr, m.thumb + 6);
}

// Body: outputs, inline properties, the node's own editor or variadic
// toolbar, inputs and preview; a press on it selects the node.
static void _card_body(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const Card_Measures& m = fr.measures;
    const float divider_color[4] = {0.06f, 0.06f, 0.08f, 0.9f};
    ui::divider(ctx, common::Src_Loc::current(), divider_color);
    const uint32_t body = ui::column_begin(ctx, "NodeBody", fill(), {}, 0, 0, ui::Clickable, m.gap, m.pad_tb, m.pad_lr,
                                           m.pad_tb, m.pad_lr);
    fr.y = fr.origin[1] + m.border + m.header + 1 + m.pad_tb;
    fr.rows = 0;
    _card_outputs(fr);
    _card_inline_properties(fr);
    if (fr.zoom >= CARD_WIDGET_ZOOM && (fr.type == COLOR_RAMP_ID || fr.type == RGB_CURVE_ID))
        _card_ramp_or_curve_editor(fr);
    else if (fr.schema && fr.schema->dynamic_kind == nodes::Schema_Dynamic_Kind::Variadic && fr.type != COLOR_RAMP_ID)
        _card_variadic_toolbar(fr);
    _card_inputs(fr);
    if (graph_ui->nodes[fr.node].show_preview && node_supports_preview(fr.type)) _card_preview(fr);

    const ui::UI_Signal bs = ui::signal_from_box(ctx, body);
    if (ui::hovered(bs) && left_pressed(ctx) && graph_ui->hovered_pin == INVALID_SOCKET && !graph_ui->add_node_open &&
        ctx->hot_id == ctx->boxes[body].id)
        _select_on_press(ctx, graph_ui, fr.node);
    ui::box_end(ctx);
}

// The node's size at zoom 1 (height as measured), then the card closes.
static void _card_close(Card_Frame& fr, float height) {
    Node_UI& view = fr.graph_ui->nodes[fr.node];
    view.size[0] = fr.measures.width;
    view.size[1] = height;
    fit_texts_from(fr.ctx, fr.card);
    ui::box_end(fr.ctx);
    ui::pop_id(fr.ctx);
}

void _draw_standard_node(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui, Node_Handle node) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
    LMK_ASSERT(node < graph_ui->nodes.size(), "Node handle out of bounds");
    const nodes::Node_Type_Id type = graph->nodes[node].type_id;
    Card_Frame fr{.ctx = ctx,
                  .graph = graph,
                  .graph_ui = graph_ui,
                  .node = node,
                  .type = type,
                  .schema = nodes::schema_find_by_type_id(type),
                  .zoom = graph_ui->zoom,
                  .measures = card_measures(graph_ui->nodes[node], type, graph_ui->zoom)};

    _card_open(fr);
    ui::UI_Signal header_signal;
    const uint32_t header = _card_header(fr, &header_signal);
    _card_header_drag(fr, header, header_signal);
    if (graph_ui->nodes[node].collapsed) {
        _card_collapsed_pins(fr, header);
        _card_close(fr, 32);
        return;
    }
    _card_body(fr);
    const Card_Measures& m = fr.measures;
    const float border = m.border;
    const float H = 2 * border + m.header + 1 + 2 * m.pad_tb + (fr.y - (fr.origin[1] + border + m.header + 1 + m.pad_tb)) -
                    (fr.rows > 0 ? m.gap : 0);
    _card_close(fr, std::max(H / safe_zoom(fr.zoom), 32.0f));
}

}  // namespace ui_nodes
