// The node editor: canvas gestures, node cards, inline value widgets and the
// curve and ramp editors of the two nodes that keep a data structure in their
// inputs.
//
// Every frame is rebuilt from the graph and its view records. Interaction is
// decided against what the previous frame laid out: pins are picked from the
// positions the cards wrote last frame, the canvas reads its own rectangle
// from the rect cache, and cards refine their pin positions from the pins'
// previous rectangles.
//
// This file holds the canvas; the cards are drawn in node_card.cpp, their
// inline value widgets in node_widgets.cpp and the ramp and curve editors in
// node_ramp_curve.cpp. node_editor_internal.h holds what they share.

#include "ui/nodes/node_editor.h"
#include "ui/nodes/node_editor_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "ui/widgets_numeric.h"

namespace ui_nodes {

namespace {

// Draws a pannable, zoomable node graph and turns pointer, wheel and key input into edits of it.
// node_editor_draw builds one Canvas_Frame and passes it through a fixed run of steps: input
// settles pan, zoom and selection, the cards then write their pins, and link drag, knife, marquee
// and wires read those pins. What must outlive a frame, such as an open popup, a running drag or
// the view transform, stays in Graph_UI_Context. Edits set changes.graph_changed, which the first
// step clears and the last line returns. Several steps depend on values an earlier one stored, so
// they can't be reordered freely.
constexpr nodes::Node_Type_Id GROUP_INSTANCE_ID = node_type_id("core", "group_instance");
constexpr nodes::Node_Type_Id GROUP_INPUT_ID = node_type_id("core", "group_input");
constexpr nodes::Node_Type_Id GROUP_OUTPUT_ID = node_type_id("core", "group_output");

// Added to the fixed socket's handle to form ctx->active_id during a link drag. That value is
// neither 0 nor the canvas id, so _canvas_keys ignores the keyboard until the drag ends.
constexpr uint64_t LINK_DRAG_ACTIVE_BASE = 0x600000;
constexpr float GRID_STEP = 28;
// POPUP_W is a least width: _popup_rect widens the panel when the search hint needs more and
// shrinks either side when the canvas is too small.
constexpr float POPUP_W = 240, POPUP_H = 290;
// Both values go into the popup's box and into the width sum in _popup_rect, so the sum stays
// right when they change.
constexpr float POPUP_PAD = 6, POPUP_BORDER = 1.5f;
// _popup_rect measures this text, so a longer hint makes the popup wider.
constexpr std::string_view ADD_NODE_HINT = "Search nodes (e.g. noise, mix)...";

bool left_down(const ui::UI_Context* ctx) { return ctx->buttons_down & ui::Button_Left; }

// Left squared so that picking loops can compare it with a squared radius. Callers that test
// against a length in pixels take the root themselves.
float dist2(const float a[2], const float b[2]) {
    const float dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

// The canvas point under a screen point.
void screen_to_canvas(const Graph_UI_Context* gui, const float s[2], float out[2]) {
    // The inverse of screen = canvas_rect.min + (canvas + pan) * zoom, so pan is kept in canvas
    // units. With min 100, zoom 2 and pan 10, screen 300 gives 200 / 2 - 10 = 90, and (90 + 10) *
    // 2 + 100 leads back to 300.
    for (int a = 0; a < 2; ++a) out[a] = (s[a] - gui->canvas_rect.min[a]) / safe_zoom(gui->zoom) - gui->pan[a];
}

// In screen pixels. At zoom 1 it is 15; at zoom 0.5 the product 7.5 is raised to 10, so pins stay
// easy to hit in a small view.
float pin_radius(float zoom) { return std::max(zoom * 15, 10.0f); }

// The nearest drawn pin of a live socket within `radius` of the point.
Socket_Handle nearest_pin(const nodes::Node_Graph* g, const Graph_UI_Context* gui, const float p[2], float radius) {
    Socket_Handle best = INVALID_SOCKET;
    // Starting from the squared radius makes the range test and the nearest test one comparison. A
    // pin exactly at the radius still counts, and of two pins equally near the one with the higher
    // index wins.
    float best_d = radius * radius;
    // The first search of a frame runs before graph_ui_sync, when the two arrays may differ in
    // length, so the shorter one bounds the index.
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

// A null schema counts as not terminal, so a node whose schema can't be found may still be deleted
// by _delete_selection.
bool is_terminal(const nodes::Node_Schema* schema) {
    return schema && schema->nature == nodes::Node_Nature::Terminal;
}

}  // namespace

// ---------------------------------------------------------------------------
// [canvas] wire shape

Wire_Shape wire_shape(const float p0[2], const float p1[2]) {
    // The handle length is half the horizontal or 35% of the vertical distance, whichever is
    // larger, kept within 40 to 220. Ends 200 apart across and 100 down give max(100, 35) = 100;
    // ends 30 apart on one level give 15, raised to 40. The absolute values let a wire that runs
    // backwards bulge out the same way.
    const float k = std::clamp(std::max(std::fabs(p1[0] - p0[0]) * 0.5f, std::fabs(p1[1] - p0[1]) * 0.35f), 40.0f, 220.0f);
    Wire_Shape w;
    w.p[0][0] = p0[0], w.p[0][1] = p0[1];
    // The inner points keep the height of their ends, so the wire leaves p0 to the right and
    // enters p1 from the left. p0 must therefore be the output end and p1 the input end.
    w.p[1][0] = p0[0] + k, w.p[1][1] = p0[1];
    w.p[2][0] = p1[0] - k, w.p[2][1] = p1[1];
    w.p[3][0] = p1[0], w.p[3][1] = p1[1];
    return w;
}

// Cubic Bezier by its four weights, which sum to 1. At t = 0 and t = 1 it gives the end points; at
// t = 0.5 the weights are 1/8, 3/8, 3/8 and 1/8.
std::array<float, 2> wire_point(const Wire_Shape& w, float t) {
    const float u = 1 - t;
    const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * w.p[0][0] + b * w.p[1][0] + c * w.p[2][0] + d * w.p[3][0],
            a * w.p[0][1] + b * w.p[1][1] + c * w.p[2][1] + d * w.p[3][1]};
}

// Measures to a chain of `segments` straight chords, not to the true curve, so fewer segments cost
// accuracy on bent wires. With `segments` below 1 no chord is tested and the result is infinity.
float wire_distance(const Wire_Shape& w, const float point[2], int segments) {
    float best = std::numeric_limits<float>::infinity();
    std::array<float, 2> prev = {w.p[0][0], w.p[0][1]};
    for (int i = 1; i <= segments; ++i) {
        const std::array<float, 2> cur = wire_point(w, (float)i / (float)segments);
        const float bx = cur[0] - prev[0], by = cur[1] - prev[1];
        const float px = point[0] - prev[0], py = point[1] - prev[1];
        const float len2 = bx * bx + by * by;
        // The foot of the perpendicular as a fraction of the chord, held to its ends. For the
        // chord (10, 0) and the point (4, 3) relative to its start, h = 40 / 100 = 0.4 and the
        // distance is 3. A chord of almost no length uses its start point, which avoids a division
        // by zero.
        const float h = len2 > 1e-12f ? std::clamp((px * bx + py * by) / len2, 0.0f, 1.0f) : 0.0f;
        const float dx = px - bx * h, dy = py - by * h;
        best = std::min(best, std::sqrt(dx * dx + dy * dy));
        prev = cur;
    }
    return best;
}

// Walks the chords from the output end and stops at the first crossing, so a wire that the line
// meets twice is reported once. out_point is written only when the result is true.
bool wire_cross_line(const Wire_Shape& w, const float a[2], const float b[2], int segments, float out_point[2]) {
    std::array<float, 2> prev = {w.p[0][0], w.p[0][1]};
    const float rx = b[0] - a[0], ry = b[1] - a[1];
    for (int i = 1; i <= segments; ++i) {
        const std::array<float, 2> cur = wire_point(w, (float)i / (float)segments);
        const float sx = cur[0] - prev[0], sy = cur[1] - prev[1];
        // Near zero when the line and the chord are parallel or one of them has no length; such a
        // chord is skipped, even if both lie on the same line.
        const float cross = rx * sy - ry * sx;
        if (std::fabs(cross) >= 1e-6f) {
            const float qx = prev[0] - a[0], qy = prev[1] - a[1];
            // Solves a + r*t = prev + s*u. For a line from (0, 0) to (10, 0) and a chord from (4,
            // -2) to (4, 2), cross is 40, t = 16 / 40 = 0.4 and u = 20 / 40 = 0.5, so the crossing
            // is at (4, 0). Both fractions must lie in 0 to 1 for the pieces themselves to meet.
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
    // There is no default case, so a compiler that checks enum coverage can point out a type added
    // without a colour. Such a value gets the grey below, the same as Float.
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
    // Box index 0 is used while no canvas box has been recorded.
    l.clip_box = gui->canvas_box == INVALID_BOX ? 0 : gui->canvas_box;
    std::memcpy(l.start_color, c0, sizeof l.start_color);
    std::memcpy(l.end_color, c1, sizeof l.end_color);
    l.thickness = width;
    // Taken back out of the computed shape instead of being worked out again, so the limits on the
    // handle length live in wire_shape alone.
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
    gui->add_node_highlight = 0;
    gui->add_node_screen_pos[0] = s[0], gui->add_node_screen_pos[1] = s[1];
    // Fixed at opening time: the view can still be scrolled or zoomed while the popup is open, and
    // the new node should land on the canvas point that was chosen.
    screen_to_canvas(gui, s, gui->add_node_canvas_pos);
    // Opening forgets any earlier pending link. A caller that wants one, as _update_link_drag
    // does, has to set pending_socket after this call.
    gui->pending_socket = INVALID_SOCKET;
    gui->pending_from_output = true;
}

// Leaves add_node_search_field alone, because _canvas_overlays needs that id afterwards to give up
// the keyboard focus.
static void _close_add_node(Graph_UI_Context* gui) {
    gui->add_node_open = false;
    gui->pending_socket = INVALID_SOCKET;
}

// The popup's rectangle (x, y, w, h): at the point it opened from, inside the
// canvas with a margin, shrunk to the canvas where the canvas is smaller.
// Nothing of it lies over another panel, so no click on it can reach what
// that panel shows.
static void _popup_rect(const ui::UI_Context* ctx, const Graph_UI_Context* gui, float out[4]) {
    constexpr float MARGIN = 8;
    // Wide enough for the search field to show its hint whole beside the
    // magnifier, whatever font the system gave.
    const ui::UI_Theme& th = ctx->theme;
    // Stays 0 when the context has no text measuring function; the other widths and POPUP_W then
    // decide.
    float hint = 0;
    if (ctx->measure_text_proc)
        hint = ctx->measure_text_proc(ADD_NODE_HINT, ctx->font.size > 0 ? ctx->font.size : 13.0f).width;
    // Adds up everything that takes width beside the hint. The panel's own padding and border
    // count on both sides: 2 * (6 + 1.5) = 15.
    const float search = 2 * (POPUP_PAD + POPUP_BORDER) + th.input_height + th.input_label_gap + th.input_padding[3] +
                         th.input_padding[1] + th.input_border_width * 2 + std::ceil(hint) + 2;
    const float panel[2] = {std::max(POPUP_W, search), POPUP_H};
    for (int a = 0; a < 2; ++a) {
        const float lo = gui->canvas_rect.min[a] + MARGIN;
        // At least 1, so that a canvas narrower than its two margins gives neither a negative size
        // nor a reversed range for the clamp below.
        const float room = std::max(gui->canvas_rect.max[a] - gui->canvas_rect.min[a] - 2 * MARGIN, 1.0f);
        out[2 + a] = std::min(panel[a], room);
        // The size never exceeds `room`, so the upper bound can't fall below `lo`, which
        // std::clamp requires. On a canvas from 0 to 1000 with a 240 wide panel, lo is 8 and room
        // 984; opening at 900 moves the panel to 752, and it ends at 992.
        out[a] = std::clamp(gui->add_node_screen_pos[a], lo, lo + room - out[2 + a]);
    }
}

// Keeps the three group node types out of the popup's list; every other standard schema can be
// found there.
static bool _schema_listed(const nodes::Node_Schema* s) {
    return s->type_id != GROUP_INSTANCE_ID && s->type_id != GROUP_INPUT_ID && s->type_id != GROUP_OUTPUT_ID;
}

// A case-blind substring search in "namespace:name". Because the colon is part of the text, typing
// a namespace with its colon narrows the list to that namespace. An empty search matches
// everything.
static bool _schema_matches(const nodes::Node_Schema* s, std::string_view search) {
    if (search.empty()) return true;
    std::string hay, needle(search);
    hay.reserve(s->namespace_.size() + 1 + s->name.size());
    hay.append(s->namespace_).append(":").append(s->name);
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast.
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
    // Closures never pair with another type here. When this pass finds nothing either, the node is
    // still added, only without a link.
    for (Socket_Handle s : list)
        if (socket_live(g, s) && g->sockets[s].type != Socket_Type::Closure && pending != Socket_Type::Closure) return s;
    return INVALID_SOCKET;
}

// Creates the node at the stored canvas point, makes it the only selection and then tries to
// complete a link that was dropped on empty canvas. The popup closes even when no node could be
// made.
static void _add_node_chosen(nodes::Node_Graph* g, Graph_UI_Context* gui, const nodes::Node_Schema* schema) {
    const Node_Handle node = node_ui_instantiate(g, schema, gui, gui->add_node_canvas_pos);
    if (node != INVALID_NODE) {
        graph_ui_select_single(gui, node);
        graph_ui_bring_to_front(gui, node);
        gui->changes.graph_changed = true;
        const Socket_Handle ps = gui->pending_socket;
        // The popup can stay open for many frames, so the socket the drag came from is checked
        // again before it is used.
        if (socket_live(g, ps)) {
            const nodes::Node_Socket pending = g->sockets[ps];
            const Socket_Handle partner = _pick_pending_partner(g, node, gui->pending_from_output, pending.type);
            if (partner != INVALID_SOCKET) {
                // A link runs from output to input, but the drag may have begun at either end.
                // pending_from_output says which side the old socket takes; the new node takes the
                // other.
                const Node_Handle from_node = gui->pending_from_output ? pending.node : node;
                const Node_Handle to_node = gui->pending_from_output ? node : pending.node;
                const Socket_Handle from = gui->pending_from_output ? ps : partner;
                const Socket_Handle to = gui->pending_from_output ? partner : ps;
                // Refuses a link from a node to itself or one that link_can_connect rejects; the
                // new node then stays unconnected.
                if (from_node != to_node && nodes::link_can_connect(g, from_node, to_node))
                    nodes::link_create(g, from_node, from, to_node, to);
            }
        }
    }
    _close_add_node(gui);
}

// Draws the panel and gathers the choice made by key or click. The choice is carried out only
// after all boxes and the layer are closed, since it changes the graph and closes the popup.
static void _draw_add_node_popup(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui) {
    float rect[4];
    _popup_rect(ctx, gui, rect);
    ui::push_z_layer(ctx, ui::Z_Layer::Popup_Level_0);
    const uint32_t panel = ui::box_begin(ctx, "AddNodePopupPanel",
                                         ui::Floating | ui::Clickable | ui::Draw_Background | ui::Draw_Border |
                                             ui::Draw_Shadow | ui::Clip_Content | ui::Blocks_Input);
    {
        ui::UI_Box& b = ctx->boxes[panel];
        box_size(b, fixed(rect[2]), fixed(rect[3]));
        // Popup-layer boxes are placed in window coordinates.
        b.fixed_pos[0] = rect[0];
        b.fixed_pos[1] = rect[1];
        put(b.bg_color, 0.13f, 0.14f, 0.17f, 0.98f);
        put(b.border_color, ctx->theme.border);
        b.border_width = POPUP_BORDER;
        put(b.shadow_color, 0, 0, 0, 0.65f);
        b.shadow_blur = 12;
        ui::wu::radius_all(b, 6);
        ui::wu::pad(b, POPUP_PAD, POPUP_PAD, POPUP_PAD, POPUP_PAD);
        b.gap = 4;
        b.layout_axis = ui::Axis::Y;
        // Kept for the next frame, in which _canvas_popup_hit looks up the laid-out rectangle
        // under this id.
        gui->add_node_box_id = b.id;
    }
    ui::row_begin(ctx, "AddNodePopupHdr", fill(), fixed(22), 1);
    ui::label(ctx, "ADD SHADER NODE");
    spacer(ctx);
    ui::box_end(ctx);
    if (ui::search_bar(ctx, "AddNodeSearch", &gui->add_node_search, 256, ADD_NODE_HINT, fill(),
                       gui->add_node_focus_search))
        gui->add_node_highlight = 0;
    // Recorded in the frame that asks for focus, right after the field was drawn. The request is
    // then dropped, so the field doesn't take the keyboard back in every frame.
    if (gui->add_node_focus_search) gui->add_node_search_field = ctx->focus_id;
    gui->add_node_focus_search = false;
    ui::divider(ctx);
    // The results; Up and Down move the highlight over them, Enter adds the
    // highlighted one.
    size_t results[nodes::STANDARD_SCHEMA_COUNT];
    int32_t count = 0;
    for (size_t i = 0; i < nodes::STANDARD_SCHEMA_COUNT; ++i) {
        const nodes::Node_Schema* s = nodes::STANDARD_SCHEMAS[i];
        if (_schema_listed(s) && _schema_matches(s, gui->add_node_search)) results[count++] = i;
    }
    const nodes::Node_Schema* chosen = nullptr;
    // Events are handled in order, so Down followed by Enter in one frame adds the row that was
    // just reached.
    for (const ui::UI_Key_Event& e : ctx->key_events) {
        if (e.key == ui::Key_Down) gui->add_node_highlight += 1;
        if (e.key == ui::Key_Up) gui->add_node_highlight -= 1;
        // With 3 results the highlight stays within 0 to 2 and doesn't wrap. The inner max keeps
        // the range valid at 0 to 0 when nothing matches.
        gui->add_node_highlight = std::clamp(gui->add_node_highlight, 0, std::max(count - 1, 0));
        if ((e.key == ui::Key_Enter || e.key == ui::Key_Keypad_Enter) && count > 0)
            chosen = nodes::STANDARD_SCHEMAS[results[gui->add_node_highlight]];
    }
    const float clear[4] = {0, 0, 0, 0};
    ui::scroll_area_begin(ctx, "AddNodeSchemaList", fill(), fill(), 0, 0, 0, 0, 0, clear);
    char buf[160];
    for (int32_t k = 0; k < count; ++k) {
        const nodes::Node_Schema* s = nodes::STANDARD_SCHEMAS[results[k]];
        // The id comes from the schema's index, not from the row number, so an entry keeps its
        // identity when typing moves it to another row.
        push_id_value(ctx, results[k]);
        const std::string_view text = fmt(buf, sizeof buf, "[%.*s] %.*s", (int)s->namespace_.size(),
                                          s->namespace_.data(), (int)s->name.size(), s->name.data());
        // Runs after the key loop, so a click on a row takes precedence over Enter in the same
        // frame.
        if (ui::selectable(ctx, text, k == gui->add_node_highlight, fill())) chosen = s;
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
    // Follows the first input upstream through other dots until a different kind of node is found
    // and takes the colour of the output it comes from. For a Color_RGB output feeding dot A and A
    // feeding dot B, B steps to A and then finds the yellow. A chain with no source gives grey.
    Node_Handle cur = node;
    // The hop limit ends the walk even if the dots should form a loop.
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

// Draws one dot, handles selecting and moving it, and writes its pins. Only a press with Alt
// selects or moves it; a plain press is left to _start_link_drag, which pulls a wire from its
// output.
static void _draw_reroute_node(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, Node_Handle node,
                               uint16_t order) {
    Node_UI& view = gui->nodes[node];
    const float z = gui->zoom;
    const float d = reroute_diameter(z);
    // All dots use the same box name, so the node handle in the id stack is what tells them apart.
    push_id_value(ctx, 0x700000 + (uint64_t)node);
    ui::push_z_layer(ctx, view.selected ? ui::Z_Layer::Node_Cards_Active : ui::Z_Layer::Node_Cards);
    const uint32_t i = ui::box_begin(ctx, "RerouteNode",
                                     ui::Floating | ui::Clickable | ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
    const std::array<float, 4> color = _reroute_color(g, node);
    {
        ui::UI_Box& b = ctx->boxes[i];
        // The position in the draw order, so that overlapping dots stack as draw_order says.
        b.z_order = order;
        box_size(b, fixed(d), fixed(d));
        // Relative to the canvas box, which is the parent, so canvas_rect.min is not added here.
        // The pin centre below is in screen coordinates and does add it.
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
    // The motion that arrives with the press happened before the dot was held, so dragging starts
    // one frame later.
    if (gui->drag_node == node && (ui::pressed(s) || ui::dragging(s)) && !left_pressed(ctx) &&
        (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)) {
        // Moves every selected live node, not just this dot. Mouse motion is in pixels and
        // positions are in canvas units: 10 pixels at zoom 0.5 are 20 units.
        for (size_t n = 0; n < gui->nodes.size(); ++n)
            if (gui->nodes[n].selected && node_live(g, (Node_Handle)n))
                for (int a = 0; a < 2; ++a) gui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(z);
        // The box was placed before the move; without this the dot would trail the mouse and its
        // own pins by a frame.
        ctx->boxes[i].fixed_pos[0] = (view.pos[0] + gui->pan[0]) * z;
        ctx->boxes[i].fixed_pos[1] = (view.pos[1] + gui->pan[1]) * z;
    }
    ui::box_end(ctx);
    ui::pop_z_layer(ctx);
    ui::pop_id(ctx);
    // Worked out after the drag, so the wires drawn later this frame meet the dot at its new
    // place. Input and output share this point, which makes a wire appear to run straight through.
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
    // Changes the theme in place. Most sizes are set from constants, but the button and input
    // corner radii are multiplied by the zoom, so a second call on the same theme would scale them
    // twice. _canvas_draw_cards saves the theme before and restores it after.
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

// Frames the canvas; `asked` by the user (a key, the Frame All button) down
// to the least zoom that shows the whole graph, else at a zoom that keeps the
// cards' words. The user's framing is checked again once the cards have been
// drawn at its zoom.
static void _frame_canvas(nodes::Node_Graph* g, Graph_UI_Context* gui, bool all_nodes, bool asked) {
    const float size[2] = {gui->canvas_rect.max[0] - gui->canvas_rect.min[0],
                           gui->canvas_rect.max[1] - gui->canvas_rect.min[1]};
    graph_ui_frame_all(g, gui, all_nodes, size, asked ? GRAPH_UI_MIN_ZOOM : GRAPH_UI_READABLE_ZOOM);
    // Arms the repeated check that graph_ui_reframe makes from _canvas_open in later frames. The
    // automatic first framing doesn't ask for it.
    if (asked) gui->reframe.passes = GRAPH_UI_REFRAME_PASSES;
}

// Terminal nodes are passed over and stay selected. A node counts as deleted only when
// node_destroy reports success, and the view records are synced once, after the loop.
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
        // Otherwise the mouse would go on carrying whatever is still selected.
        gui->grab_mode = false;
        graph_ui_sync(g, gui);
    }
}

static void _handle_keys(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui) {
    for (const ui::UI_Key_Event& e : ctx->key_events) {
        switch (e.key) {
            case ui::Key_Home:
            case ui::Key_F: _frame_canvas(g, gui, false, true); break;
            case ui::Key_Backspace:
            case ui::Key_Delete:
            case ui::Key_X: _delete_selection(g, gui); break;
            case ui::Key_Enter:
            // Both keys just leave grab mode; the nodes stay where they were moved to.
            case ui::Key_Escape: gui->grab_mode = false; break;
            case ui::Key_A:
                // A without Shift does nothing.
                if (e.mods & ui::Mod_Shift) _open_add_node(gui, ctx->mouse_pos);
                break;
            case ui::Key_G: gui->grab_mode = !gui->grab_mode; break;
            default: break;
        }
    }
}

// Starts a link drag from the hovered pin.
static void _start_link_drag(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, Socket_Handle pin) {
    // Decides which end stays fixed. An output or an unlinked input is held itself. A linked input
    // gives up its link and the drag carries on from that link's output, so the wire is picked up
    // and can be moved. A reroute dot always drags from its output, since its two pins lie on the
    // same point and the hovered one may be either.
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
            // Copied before the link is destroyed, because its source is still needed afterwards.
            // The loop then stops, so it never walks a list that has just changed.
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
    // Claims the pointer for the drag; _update_link_drag releases it under the same value.
    ctx->active_id = LINK_DRAG_ACTIVE_BASE + fixed_socket;
}

static void _update_link_drag(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, bool over_canvas) {
    const Socket_Handle fixed_s = gui->link_drag_socket;
    // The socket may have gone since the last frame; the drag then ends without creating a link.
    if (!socket_live(g, fixed_s)) {
        gui->link_drag_active = false;
        return;
    }
    const bool fixed_out = g->sockets[fixed_s].is_output;
    const float* mouse = ctx->mouse_pos;
    // Drop target: the nearest opposite pin of another node.
    const float r = 1.25f * pin_radius(gui->zoom);
    // The catch radius for a drop is a quarter wider than the one for hovering: 18.75 pixels
    // against 15 at zoom 1.
    float best = r * r;
    Socket_Handle target = INVALID_SOCKET;
    for (size_t s = 0; s < gui->pins.size() && s < g->sockets.size(); ++s) {
        const Pin_UI& p = gui->pins[s];
        if (!p.drawn || !socket_live(g, (Socket_Handle)s)) continue;
        const nodes::Node_Socket& so = g->sockets[s];
        // Only an input can take a wire held by an output, and the reverse; pins of the node the
        // drag began on are left out.
        if (so.node == gui->link_drag_node || so.is_output == fixed_out) continue;
        const float d = dist2(p.pos, mouse);
        if (d <= best) best = d, target = (Socket_Handle)s;
    }
    gui->drop_target_socket = target;
    if (target != INVALID_SOCKET) {
        const Node_Handle out_node = fixed_out ? gui->link_drag_node : g->sockets[target].node;
        const Node_Handle in_node = fixed_out ? g->sockets[target].node : gui->link_drag_node;
        // The output's node goes first whichever end is held. A refusal turns the preview red and
        // dashed, shows the toolbar badge and makes the release create nothing.
        gui->cycle_warning = !nodes::link_can_connect(g, out_node, in_node);
    }
    // Preview wire from the output end to the input end.
    const Pin_UI& fp = gui->pins[fixed_s];
    // The loose end snaps to the target pin, which shows where a release would connect.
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
    // The output end is passed first in both cases, since wire_shape bends the first point to the
    // right and the second to the left.
    if (fixed_out)
        _draw_wire(ctx, gui, fp.pos, free_pos, 0, 0, fixed_color, free_color, width, dash, true);
    else
        _draw_wire(ctx, gui, free_pos, fp.pos, 0, 0, free_color, fixed_color, width, dash, true);

    // Everything above runs in each frame of the drag; everything below runs once, on release.
    if (left_down(ctx)) return;
    if (gui->cycle_warning) {
        // A would-be cycle creates nothing.
    } else if (target == INVALID_SOCKET) {
        // Within 24 pixels of the held pin a release counts as a plain click and doesn't open the
        // popup.
        if (over_canvas && std::sqrt(dist2(mouse, fp.pos)) > 24) {
            _open_add_node(gui, mouse);
            // Set after _open_add_node, which clears it. _add_node_chosen later links the chosen
            // node to this socket.
            gui->pending_socket = fixed_s;
            gui->pending_from_output = gui->link_drag_from_output;
        }
    } else {
        const Socket_Handle out_s = fixed_out ? fixed_s : target, in_s = fixed_out ? target : fixed_s;
        nodes::link_create(g, g->sockets[out_s].node, out_s, g->sockets[in_s].node, in_s);
        gui->changes.graph_changed = true;
    }
    gui->link_drag_active = false;
    // Cleared only if the id is still this drag's own, so a widget that has become active in the
    // meantime keeps it.
    if (ctx->active_id == LINK_DRAG_ACTIVE_BASE + fixed_s) ctx->active_id = 0;
}

// Whether both pins of a link were drawn this frame.
static bool _link_visible(const nodes::Node_Graph* g, const Graph_UI_Context* gui, const nodes::Node_Link& l) {
    (void)g;
    // The sizes are tested first because a link may name a socket that has no pin record yet. A
    // link that fails here is neither drawn, hovered nor cut.
    return l.from_socket < gui->pins.size() && l.to_socket < gui->pins.size() && gui->pins[l.from_socket].drawn &&
           gui->pins[l.to_socket].drawn;
}

static void _finish_knife(nodes::Node_Graph* g, Graph_UI_Context* gui, const float end[2]) {
    // A line under 4 pixels is taken for a click and cuts nothing.
    if (std::sqrt(dist2(gui->gesture_start, end)) < 4) return;
    struct Hit {
        nodes::Link_Handle link;
        nodes::Node_Link rec;
        float point[2];
    };
    common::Temp_Scope scope;
    // All crossings are found before any edit, because destroying and creating links would change
    // the list being walked. Each hit keeps a copy of its link, since both ends are needed after
    // the original is gone.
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
    // From the highest handle down, so that a removal which moves later entries can't disturb the
    // lower handles still waiting.
    for (size_t i = hits.size(); i-- > 0;) {
        const Hit& h = hits[i];
        nodes::link_destroy(g, h.link);
        // A plain cut ends here; with reroutes the wire is rebuilt through a new dot below.
        if (!gui->gesture_inserts_reroutes || !reroute) continue;
        float cp[2];
        screen_to_canvas(gui, h.point, cp);
        // A node's position is its top left corner, so it is moved back by 8 canvas units to bring
        // the dot's middle to the crossing.
        cp[0] -= 8, cp[1] -= 8;
        const Node_Handle r = node_ui_instantiate(g, reroute, gui, cp);
        if (r == INVALID_NODE || g->nodes[r].inputs.empty() || g->nodes[r].outputs.empty()) continue;
        // Two links take the place of one: the old source into the dot, then the dot's output into
        // the old target.
        nodes::link_create(g, h.rec.from_node, h.rec.from_socket, r, g->nodes[r].inputs[0]);
        nodes::link_create(g, r, g->nodes[r].outputs[0], h.rec.to_node, h.rec.to_socket);
    }
    graph_ui_sync(g, gui);
    gui->changes.graph_changed = true;
}

static void _draw_wires(ui::UI_Context* ctx, nodes::Node_Graph* g, Graph_UI_Context* gui, bool over_canvas) {
    // The hover distance in pixels: 6 at zoom 1, and no less than 5 when zoomed out.
    const float reach = std::max(gui->zoom * 6, 5.0f);
    const bool test_hover = over_canvas && !gui->link_drag_active;
    for (size_t l = 0; l < g->links.size(); ++l) {
        const nodes::Node_Link& link = g->links[l];
        if (!_link_visible(g, gui, link)) continue;
        const Wire_Shape w = wire_shape(gui->pins[link.from_socket].pos, gui->pins[link.to_socket].pos);
        // Hover is settled in a pass of its own, before any wire is drawn. Where several wires are
        // within reach the last in the list is taken, not the nearest.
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
            // Brightens both ends by 0.22 per channel, held at 1: 0.63 becomes 0.85 and 0.90
            // becomes 1.
            for (int k = 0; k < 3; ++k) c0[k] = std::min(c0[k] + 0.22f, 1.0f), c1[k] = std::min(c1[k] + 0.22f, 1.0f);
            c0[3] = c1[3] = 1;
        }
        _draw_wire(ctx, gui, a.pos, b.pos, a.box, b.box, c0, c1, width, 0, false);
    }
}

// Runs after the cards, so a change of pan, zoom or layout made by a button shows on the cards in
// the next frame.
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
        // Opens at the middle of the canvas. _canvas_overlays tests the flag after the toolbar, so
        // the popup appears in this same frame.
        _open_add_node(gui, c);
    }
    if (ui::button(ctx, "Auto Layout", fixed(78), fixed(20))) graph_ui_auto_layout(g, gui);
    if (ui::button(ctx, "Frame All", fixed(68), fixed(20))) _frame_canvas(g, gui, false, true);
    if (ui::button(ctx, "1:1", fixed(34), fixed(20))) {
        // Both values are set, so _canvas_ease_zoom finds nothing to ease and the view jumps at
        // once.
        gui->zoom = gui->target_zoom = 1;
        float anchor[2] = {120, 80};
        // The first live terminal node becomes the anchor; without one the point (120, 80) stands
        // in.
        for (size_t n = 0; n < g->nodes.size(); ++n) {
            if (node_live(g, (Node_Handle)n) && is_terminal(schema_of(g, (Node_Handle)n)) && n < gui->nodes.size()) {
                anchor[0] = gui->nodes[n].pos[0], anchor[1] = gui->nodes[n].pos[1];
                break;
            }
        }
        // Puts the anchor's top left corner at 65% of the canvas. With a width of 1000 and the
        // anchor at x = 500, pan is 650 - 500 = 150, and at zoom 1 the node shows at 650. Canvases
        // under 600 by 400 are treated as that size.
        for (int a = 0; a < 2; ++a) gui->pan[a] = std::max(size[a], a == 0 ? 600.0f : 400.0f) * 0.65f - anchor[a];
    }
    // The flag is raised by _update_link_drag earlier in the frame and cleared at the start of the
    // next, so the badge lasts as long as the bad target.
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
    // The index into ctx->boxes for this frame; canvas_id below is what the rect cache, hovered_id
    // and active_id are compared with.
    uint32_t canvas = 0;
    uint64_t canvas_id = 0;
    float size[2] = {0, 0};    // of the canvas rectangle
    bool over = false;         // the mouse is over the canvas,
    bool in_popup = false;     // over the add-node popup,
    bool free_input = false;   // over the canvas with nothing above it
    bool covered = false;      // over a box drawn above the cards (the toolbar)
    // Filled in by _canvas_pan together with shift and control. The grab, knife and marquee steps
    // read them, so they have to come later.
    uint8_t pressed = 0;       // buttons pressed this frame
    bool shift = false, control = false;
};
}  // namespace

// Whether the pointer is over a box drawn above the cards and wires (the
// canvas toolbar, a panel's overlay): that box takes the press, never a pin,
// a wire or the canvas under it.
static bool _pointer_above_cards(const ui::UI_Context* ctx) {
    if (ctx->hovered_id == 0) return false;
    // The hit list supplies the layer of the hovered box; an id without an entry counts as not
    // above the cards.
    for (const ui::Hit_Entry& e : ctx->hit_list)
        if (e.id == ctx->hovered_id) return e.z_layer > (uint8_t)ui::Z_Layer::Node_Wires_Front;
    return false;
}

// 1-2. The pin under the mouse from last frame's pins (before the sync can
// move them), then the view records follow the graph and the frame's answers
// start empty.
static void _canvas_start_frame(Canvas_Frame& fr) {
    Graph_UI_Context* graph_ui = fr.graph_ui;
    Socket_Handle early = INVALID_SOCKET;
    fr.covered = _pointer_above_cards(fr.ctx);
    if (!graph_ui->add_node_open && !fr.other_popup && !fr.covered)
        early = nearest_pin(fr.graph, graph_ui, fr.mouse, pin_radius(std::max(graph_ui->zoom, 0.35f)));
    // From here on the view records can be used together with this frame's graph.
    graph_ui_sync(fr.graph, graph_ui);
    // Cleared after the sync, so what node_editor_draw returns covers the steps that follow.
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
    // The box stays open until the end of node_editor_draw, which makes the cards, the marquee and
    // the overlays its children. Only the box itself belongs to the grid layer, hence the early
    // pop.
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
        // A rectangle still at the origin means that no real layout has been taken over yet. A
        // canvas that truly sits in the window's corner looks like that in every frame; the test
        // for r above 1 below keeps it from being framed again each time.
        const bool first = std::fabs(rect.min[0]) < 0.1f && std::fabs(rect.min[1]) < 0.1f;
        rect.min[0] = r[0], rect.min[1] = r[1];
        rect.max[0] = r[0] + r[2], rect.max[1] = r[1] + r[3];
        // The last framing checked again, now that the cards have been drawn at its zoom.
        graph_ui_reframe(fr.graph, graph_ui);
        // The first layout frames the selected cards when there are any
        // (one placed while the canvas was not shown), else all of them.
        if (first && (r[0] > 1 || r[1] > 1)) _frame_canvas(fr.graph, graph_ui, false, false);
    } else if (rect.max[0] <= rect.min[0]) {
        // Reached only while no rectangle has ever been stored; a later miss in the cache keeps
        // the last known one.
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
        _popup_rect(ctx, graph_ui, rect);
        // The id is 0 until the popup has been drawn once; until then the computed rectangle has
        // to do.
        if (graph_ui->add_node_box_id) {
            const ui::Cache_Lookup pc = ui::box_cache_lookup(ctx, graph_ui->add_node_box_id);
            if (pc.found && pc.entry.rect[2] > 1 && pc.entry.rect[3] > 1) std::memcpy(rect, pc.entry.rect, sizeof rect);
        }
        fr.in_popup = mouse[0] >= rect[0] && mouse[0] <= rect[0] + rect[2] && mouse[1] >= rect[1] &&
                      mouse[1] <= rect[1] + rect[3];
        if (!fr.in_popup && ctx->buttons_pressed) {
            _close_add_node(graph_ui);
            // Lets go of whatever widget was active, so that it doesn't hold the pointer after the
            // popup is gone.
            ctx->active_id = 0;
        }
    }
    // Worked out after the popup may have closed, so the press that closed it can also begin a pan
    // or a knife line on the canvas.
    fr.free_input = fr.over && !fr.in_popup && !fr.other_popup && !fr.covered;
}

// 6. Pinch and wheel aim the zoom at the mouse; a trackpad's precise scroll
// pans.
static void _canvas_zoom_and_scroll(Canvas_Frame& fr) {
    // Scroll over the popup is left untouched here, so its result list can use it.
    if (!fr.free_input) return;
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float* mouse = fr.mouse;
    // Builds on the target, not on the eased zoom, so quick successive steps add up in full. A
    // target of 0.05 or less is treated as not set.
    const float base = graph_ui->target_zoom > 0.05f ? graph_ui->target_zoom : graph_ui->zoom;
    if (std::fabs(ctx->pinch) > 1e-5f) {
        // One frame's pinch is held to 0.5 either way, a factor between about 0.47 and 2.12. A
        // pinch of 0.1 multiplies the target by exp(0.15), about 1.16.
        graph_ui->target_zoom = std::clamp(base * std::exp(std::clamp(ctx->pinch, -0.5f, 0.5f) * 1.5f), GRAPH_UI_MIN_ZOOM, GRAPH_UI_MAX_ZOOM);
        graph_ui->zoom_anchor[0] = mouse[0] - graph_ui->canvas_rect.min[0];
        graph_ui->zoom_anchor[1] = mouse[1] - graph_ui->canvas_rect.min[1];
        ctx->pinch = 0;
    }
    const float* sc = ctx->scroll_delta;
    if (std::fabs(sc[0]) > 1e-4f || std::fabs(sc[1]) > 1e-4f) {
        if (!ctx->scroll_precise) {
            // Read again because a pinch in this same frame may have moved the target.
            const float b = graph_ui->target_zoom > 0.05f ? graph_ui->target_zoom : graph_ui->zoom;
            // Each wheel step is a factor of 1.08, and at most three count per frame, about 1.26.
            graph_ui->target_zoom = std::clamp(std::pow(1.08f, std::clamp(sc[1], -3.0f, 3.0f)) * b, GRAPH_UI_MIN_ZOOM, GRAPH_UI_MAX_ZOOM);
            graph_ui->zoom_anchor[0] = mouse[0] - graph_ui->canvas_rect.min[0];
            graph_ui->zoom_anchor[1] = mouse[1] - graph_ui->canvas_rect.min[1];
        } else {
            for (int a = 0; a < 2; ++a) graph_ui->pan[a] += sc[a] / safe_zoom(graph_ui->zoom);
        }
        // Used up here, so that widgets inside the cards, which are drawn later, don't scroll as
        // well.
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
    // Exponential easing, so the speed doesn't depend on the frame rate: at 1/60 s a step covers 1
    // - exp(-0.3), about 26% of the gap. The constant for a missing dt is the same formula at
    // 0.016 s.
    const float step = dt <= 0 ? 0.25023842f : 1 - std::exp(-18 * std::clamp(dt, 0.001f, 0.1f));
    float now = old + (graph_ui->target_zoom - old) * step;
    // Easing alone would only creep closer; the snap lets it finish.
    if (std::fabs(now - graph_ui->target_zoom) < 0.001f) now = graph_ui->target_zoom;
    float a[2] = {graph_ui->zoom_anchor[0], graph_ui->zoom_anchor[1]};
    if (a[0] < 0 || a[1] < 0 || a[0] > fr.size[0] || a[1] > fr.size[1]) a[0] = fr.size[0] * 0.5f, a[1] = fr.size[1] * 0.5f;
    // A point at offset a from the canvas corner satisfies a = (c + pan) * zoom, so pan must
    // change by a / now - a / old to hold it still. With a = 400, pan 0 and zoom going from 1 to
    // 2, pan becomes -200, and c = 400 stays at (400 - 200) * 2 = 400.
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
    // With Shift or Control the right button belongs to the knife instead.
    if (fr.free_input && (fr.pressed & ui::Button_Right) && !fr.shift && !fr.control) {
        graph_ui->panning = true;
        graph_ui->right_press_pos[0] = mouse[0], graph_ui->right_press_pos[1] = mouse[1];
    }
    if (!graph_ui->panning) return;
    if (ctx->buttons_down & (ui::Button_Right | ui::Button_Middle)) {
        ctx->cursor = ui::UI_Cursor_Kind::Closed_Hand;
        // A press ends its frame's input: the motion before it pans nothing.
        if (!(fr.pressed & (ui::Button_Right | ui::Button_Middle)))
            for (int a = 0; a < 2; ++a) graph_ui->pan[a] += ctx->mouse_delta[a] / safe_zoom(graph_ui->zoom);
    } else {
        // Only the distance between press and release is compared. A middle button release never
        // opens the popup.
        if ((ctx->buttons_released & ui::Button_Right) && fr.over && std::sqrt(dist2(mouse, graph_ui->right_press_pos)) < 5)
            _open_add_node(graph_ui, mouse);
        graph_ui->panning = false;
    }
}

// 9. Grab mode moves the selection with the mouse until a press.
static void _canvas_grab(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    // No button is held in this mode: every motion moves the selection, and a left or right press
    // leaves it where it is.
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
    // While the popup is open the canvas keys are off, since the popup reads the arrows and Enter
    // itself. Returning even after Escape has closed it keeps that same Escape from _handle_keys.
    if (graph_ui->add_node_open) {
        for (const ui::UI_Key_Event& e : ctx->key_events)
            if (e.key == ui::Key_Escape) _close_add_node(graph_ui);
        return;
    }
    // A modal dialog takes the keys as it takes the pointer.
    if (!ui::text_field_has_focus(ctx) && fr.over && ctx->modal_id == 0 &&
        (ctx->active_id == 0 || ctx->active_id == fr.canvas_id))
        _handle_keys(ctx, fr.graph, graph_ui);
}

// 11. The grid follows pan and zoom.
static void _canvas_follow_grid(Canvas_Frame& fr) {
    // The grid has no fields of its own: scroll carries the pan, border_width the zoom and
    // corner_radius[0] the grid step. It is set after the pan and zoom steps, so the grid and the
    // cards move in the same frame.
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
    // A pin left undrawn can't be hovered or dropped on, and its wires are hidden.
    for (Pin_UI& p : graph_ui->pins) p.drawn = false;
    graph_ui->theme_backup = ctx->theme;
    _scale_theme(&ctx->theme, graph_ui->zoom);
    {
        // Frame memory, not a scope: widgets inside the cards keep draw records there until the frame ends.
        std::pmr::vector<int32_t> order(graph_ui->draw_order.begin(), graph_ui->draw_order.end(), common::temp_allocator());
        // Walks a copy, since pressing a node calls graph_ui_bring_to_front, which would reorder
        // draw_order in the middle of the loop.
        for (size_t k = 0; k < order.size(); ++k) {
            const Node_Handle n = (Node_Handle)order[k];
            if (!node_live(graph, n) || n >= graph_ui->nodes.size()) continue;
            if (graph->nodes[n].type_id == REROUTE_ID)
                _draw_reroute_node(ctx, graph, graph_ui, n, (uint16_t)std::min<size_t>(k, 0xFFFF));
            else
                _draw_standard_node(ctx, graph, graph_ui, n);
        }
    }
    // Restored before the toolbar and the popup are drawn, which keep their size at any zoom.
    ctx->theme = graph_ui->theme_backup;
    graph_ui->measured_zoom = graph_ui->zoom;
}

// 15-16. A press on a pin starts a link drag; a drag in progress follows the
// mouse and ends with the button.
static void _canvas_link_drag(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    // Neither pin search of the frame runs under the toolbar, a modal or another popup, so those
    // cases need no test of their own here.
    if (left_pressed(ctx) && fr.over && !fr.in_popup && !graph_ui->add_node_open &&
        graph_ui->hovered_pin != INVALID_SOCKET && !graph_ui->link_drag_active)
        _start_link_drag(ctx, fr.graph, graph_ui, graph_ui->hovered_pin);
    // Also runs in the frame that started the drag, so the preview wire shows at once.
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
        // Shift decides when both modifiers are held. The mode is fixed at the press, so letting
        // go of the key during the drag doesn't change it.
        graph_ui->gesture_inserts_reroutes = fr.shift;
        graph_ui->gesture_start[0] = mouse[0], graph_ui->gesture_start[1] = mouse[1];
        graph_ui->panning = false;
    }
    if (!graph_ui->gesture_active) return;
    // The release point is the end of the line. This comes before _draw_wires, so a cut wire is
    // gone in the same frame.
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
    // The marquee is a child of the canvas, so its corner is given relative to the canvas, while
    // x0 and y0 are screen coordinates.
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
        // Card sizes are stored unscaled, so they are multiplied by the zoom like the positions.
        const float nx1 = nx0 + v.size[0] * zoom, ny1 = ny0 + v.size[1] * zoom;
        // Touching is enough: a marquee from 100 to 200 takes in a card that begins at 200.
        const bool hit = nx0 <= x1 && nx1 >= x0 && ny0 <= y1 && ny1 >= y0;
        // Decided anew in every frame of the drag, so a card drops out again when the marquee
        // shrinks away from it. With Shift held it stays selected.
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
    // The hovered box must be the canvas itself, which rules out cards, dots and the toolbar.
    if (left_pressed(ctx) && fr.over && ctx->hovered_id == fr.canvas_id && !graph_ui->link_drag_active &&
        graph_ui->hovered_pin == INVALID_SOCKET && !graph_ui->add_node_open && !fr.other_popup) {
        graph_ui->marquee_active = true;
        graph_ui->marquee_start[0] = mouse[0], graph_ui->marquee_start[1] = mouse[1];
        if (!fr.shift)
            for (Node_UI& v : graph_ui->nodes) v.selected = false;
    }
    if (!graph_ui->marquee_active) return;
    // The selection of the last dragged frame stands; the release doesn't test the cards again.
    if (!left_down(ctx)) {
        graph_ui->marquee_active = false;
        return;
    }
    const float x0 = std::min(graph_ui->marquee_start[0], mouse[0]), x1 = std::max(graph_ui->marquee_start[0], mouse[0]);
    const float y0 = std::min(graph_ui->marquee_start[1], mouse[1]), y1 = std::max(graph_ui->marquee_start[1], mouse[1]);
    // Up to 2 pixels in both directions the press is a plain click, which at most clears the
    // selection.
    if (x1 - x0 > 2 || y1 - y0 > 2) _canvas_marquee_select(fr, x0, y0, x1, y1);
}

// 19-21. Wires, the toolbar and the add-node popup. A closed popup leaves no
// keyboard focus behind in its search field (the canvas keys would stay off).
static void _canvas_overlays(Canvas_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    // Drawn after the cards, so the wires end at the pin positions of this frame. The last
    // argument turns hovering off outside the canvas and under the toolbar.
    _draw_wires(ctx, fr.graph, graph_ui, fr.over && !fr.covered);
    _draw_toolbar(ctx, fr.graph, graph_ui);
    if (graph_ui->add_node_open) _draw_add_node_popup(ctx, fr.graph, graph_ui);
    // Tested after the popup was drawn, since choosing a node closes it there; a close by Escape
    // or an outside press is caught as well. The focus is dropped only if the search field still
    // has it.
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
    // The payload has 64 bits but the socket holds an int32_t, so an index that doesn't fit is
    // refused before any node is made.
    if (!tex || drop.payload < INT32_MIN || drop.payload > INT32_MAX) return;
    const Node_Handle n = node_ui_instantiate(graph, tex, graph_ui, cp);
    if (n == INVALID_NODE) return;
    const Socket_Handle s = nodes::socket_find_by_identifier(graph, n, false, "texture_index");
    // If the schema has no such input the node is still added, with its default values.
    if (s != INVALID_SOCKET) graph->sockets[s].value = nodes::socket_value_int((int32_t)drop.payload);
    graph_ui_select_single(graph_ui, n);
    graph_ui_bring_to_front(graph_ui, n);
    graph_ui->changes.graph_changed = true;
}

// Runs one frame of the editor and returns what that call changed. All three pointers must be
// non-null. The canvas box opened by _canvas_open is closed here, so no step may return out of
// this function in between.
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
    if (!graph_ui->add_node_open && !fr.other_popup && !fr.covered)
        graph_ui->hovered_pin = nearest_pin(graph, graph_ui, fr.mouse, pin_radius(graph_ui->zoom));
    // The link drag goes before the marquee, so a press on a pin is already claimed when the
    // marquee looks at it.
    _canvas_link_drag(fr);
    _canvas_knife(fr);
    _canvas_marquee(fr);
    _canvas_overlays(fr);

    // 22. A card drag ends with the button.
    if (!left_down(ctx)) {
        // Cleared only after the cards were drawn, so they still see the drag in the frame of the
        // release.
        graph_ui->drag_node = INVALID_NODE;
        graph_ui->drag_node_moved = false;
    }

    // Canvas signal (hover, presses), then the box closes and can take drops.
    (void)ui::signal_from_box(ctx, fr.canvas);
    ui::box_end(ctx);
    _canvas_accept_texture_drop(fr);
    return graph_ui->changes;
}

}  // namespace ui_nodes
