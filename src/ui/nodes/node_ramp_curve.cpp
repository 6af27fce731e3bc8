// The node editor's editors of the two nodes that keep a data structure in
// their inputs: the colour ramp's stops and the RGB curve's points.

#include "ui/nodes/node_editor_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/assert.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/widgets.h"

namespace ui_nodes {

// ---------------------------------------------------------------------------
// [editors] colour ramp

static uint64_t _state_key(const char* format, Node_Handle node) {
    // The node handle goes into the hashed text, so a key belongs to one node and one kind of
    // state: the ramp passes "ramp_sel_%d", the curve "rgb_curve_tab_%d".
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
        // An existing input keeps its type: the type argument counts only when the input has to be
        // added below.
        nodes::socket_get(g, s).value = value;
        return;
    }
    // Callers mostly format the identifier in a stack buffer that their next fmt overwrites, so
    // the name is put in the graph's storage before the new input refers to it.
    nodes::node_add_input(g, node, type, nodes::graph_alloc_string(g, id), value);
}

// Returns 0 when nothing changed, 1 after an edit in the slider, and 2 when the node had no stops
// and was given some, whether or not an edit followed. The stops are copied out of the inputs into
// a local array, edited there, and written back only when the slider reports a change.
int _color_ramp_editor(ui::UI_Context* ctx, nodes::Node_Graph* g, Node_Handle node) {
    const nodes::Node_Schema* schema = schema_of(g, node);
    int result = 0;
    int64_t count = nodes::node_count_variadic_elements(g, node, schema);
    if (count < 1) {
        nodes::node_variadic_add_element(g, node);
        nodes::node_variadic_add_element(g, node);
        // Counted again rather than assumed to be 2, since an add can fail.
        count = nodes::node_count_variadic_elements(g, node, schema);
        result = 2;
    }
    const int n = (int)std::min<int64_t>(count, ui::COLOR_RAMP_MAX_STOPS);
    // At least 1, so a ramp with a single stop does not divide by zero below.
    const float d = (float)(std::max(n, 2) - 1);
    std::array<ui::Color_Ramp_Stop, ui::COLOR_RAMP_MAX_STOPS> stops{};
    char buf[32];
    for (int i = 0; i < n; ++i) {
        const Socket_Handle ps = _input(g, node, fmt(buf, sizeof buf, "pos_%d", i));
        const Socket_Handle cs = _input(g, node, fmt(buf, sizeof buf, "col_%d", i));
        // A missing input falls back to an even spread from black to white: with three stops, stop
        // 1 gets position 0.5 and the grey 0.5.
        const float def = (float)i / d;
        stops[i].position = std::clamp(ps != INVALID_SOCKET ? g->sockets[ps].value.f32[0] : def, 0.0f, 1.0f);
        for (int k = 0; k < 3; ++k) stops[i].color[k] = cs != INVALID_SOCKET ? g->sockets[cs].value.f32[k] : def;
        stops[i].color[3] = 1;
    }
    const Socket_Handle is = _input(g, node, "interpolation");
    int32_t mode = is != INVALID_SOCKET ? std::clamp(g->sockets[is].value.i32[0], 0, 4) : 0;
    _Node_Ramp_UI_State* st = ui::state_get<_Node_Ramp_UI_State>(ctx, _state_key("ramp_sel_%d", node));
    // The remembered stop may no longer exist, so the index is held to 0 .. n - 1.
    int32_t selected = (int32_t)std::clamp<int64_t>(st->selected_stop, 0, std::max(n - 1, 0));
    int32_t cnt = n;
    ui::column_begin(ctx, fmt(buf, sizeof buf, "##node_ramp_%d", (int)node), fill(), {}, 0, 0, 0, 4);
    const bool changed = ui::gradient_slider(ctx, "##ramp", std::span<ui::Color_Ramp_Stop, ui::COLOR_RAMP_MAX_STOPS>(stops),
                                             &cnt, &mode, &selected);
    ui::box_end(ctx);
    cnt = std::clamp(cnt, 0, ui::COLOR_RAMP_MAX_STOPS);
    // Saved before the early return, because picking another stop changes the editor's state and
    // not the node.
    st->selected_stop = std::clamp(selected, 0, std::max(cnt - 1, 0));
    if (!changed) return result;
    // The element count is brought to the slider's before any value is written; either loop ends
    // early when the graph refuses. A node that held more than COLOR_RAMP_MAX_STOPS loses the
    // extra ones here, at its first edit.
    int64_t have = nodes::node_count_variadic_elements(g, node, schema);
    while (have < cnt && nodes::node_variadic_add_element(g, node)) ++have;
    while (have > cnt && nodes::node_variadic_remove_element(g, node)) --have;
    // Stop 0 is written even when the slider reports no stops.
    for (int i = 0; i < std::max(cnt, 1); ++i) {
        _write_input(g, node, fmt(buf, sizeof buf, "pos_%d", i), Socket_Type::Float,
                     nodes::socket_value_float(stops[i].position));
        _write_input(g, node, fmt(buf, sizeof buf, "col_%d", i), Socket_Type::Color_RGB,
                     nodes::socket_value_floats(stops[i].color[0], stops[i].color[1], stops[i].color[2]));
    }
    _write_input(g, node, "interpolation", Socket_Type::Enum, nodes::socket_value_int(mode));
    // Keeps the 2 of a node that was given its stops in this same call.
    return std::max(result, 1);
}

// ---------------------------------------------------------------------------
// [editors] RGB curve

static constexpr const char* CURVE_PREFIX[4] = {"c", "r", "g", "b"};

// Unpacks four channels from the node's inputs into ch and counts, lets the editor change those
// copies, and writes all four back when it reports a change. Channel 0 can also be read from
// inputs named point_count, pt_N_x and pt_N_y.
bool node_rgb_curve_widget_handle(ui::UI_Context* ctx, nodes::Node_Graph* graph, Node_Handle node) {
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/node_rgb_curve_widget] UI Context is required.");
    LMK_ASSERT(graph != nullptr, "[ui_nodes/node_rgb_curve_widget] Node graph is required.");
    LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
    nodes::Node_Graph* g = graph;
    ui::Curve_Point ch[4][ui::CURVE_MAX_POINTS] = {};
    int32_t counts[4] = {2, 2, 2, 2};
    char buf[48];
    for (int k = 0; k < 4; ++k) {
        // Together with the zeroed point 0 this makes the straight line from (0, 0) to (1, 1),
        // which a channel keeps when its count is missing or below 2.
        ch[k][1].x = ch[k][1].y = 1;
        Socket_Handle cs = _input(g, node, fmt(buf, sizeof buf, "%s_count", CURVE_PREFIX[k]));
        // The c_count input wins over point_count when both exist.
        if (k == 0 && cs == INVALID_SOCKET) cs = _input(g, node, "point_count");
        if (cs == INVALID_SOCKET || g->sockets[cs].value.i32[0] <= 1) continue;
        // A larger stored count would run past the end of ch.
        counts[k] = std::min(g->sockets[cs].value.i32[0], ui::CURVE_MAX_POINTS);
        for (int i = 0; i < counts[k]; ++i) {
            const Socket_Handle ps = _input(g, node, fmt(buf, sizeof buf, "%s_pt_%d", CURVE_PREFIX[k], i));
            if (ps != INVALID_SOCKET) {
                ch[k][i].x = g->sockets[ps].value.f32[0];
                ch[k][i].y = g->sockets[ps].value.f32[1];
            } else if (k == 0) {
                // With three points, a missing point 1 falls on the diagonal at (0.5, 0.5).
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
    // The editor names its own canvas "##rgb_canvas_%d" at this call site:
    // a box of one label inside another of the same label would take the id
    // of the box around both (ids combine by XOR).
    const bool changed = ui::rgb_curve_editor(ctx, fmt(buf, sizeof buf, "##rgb_curves_%d", (int)active), ch, counts, &active);
    ui::box_end(ctx);
    // Tab and point modes are stored even without a change, as they belong to the editor; the
    // return below then leaves the graph as it was.
    st->active_channel = std::clamp(active, 0, 3);
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < ui::CURVE_MAX_POINTS; ++i) st->modes[k][i] = ch[k][i].mode;
    if (!changed) return false;
    for (int k = 0; k < 4; ++k) {
        const int32_t c = std::clamp(counts[k], 0, ui::CURVE_MAX_POINTS);
        _write_input(g, node, fmt(buf, sizeof buf, "%s_count", CURVE_PREFIX[k]), Socket_Type::Int,
                     nodes::socket_value_int(c));
        // These second names are updated where they exist but not added, which keeps them in
        // agreement with c_count and the c_pt inputs.
        if (k == 0)
            if (Socket_Handle s = _input(g, node, "point_count"); s != INVALID_SOCKET)
                g->sockets[s].value = nodes::socket_value_int(c);
        // Points past the new count are left in the node: going from 5 points to 3 keeps c_pt_3
        // and c_pt_4, which the read loop above does not reach.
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

}  // namespace ui_nodes
