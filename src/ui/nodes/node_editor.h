#pragma once
// The node editor: one material graph drawn as a pannable, zoomable canvas of
// node cards and wires, edited in place.
//
// Sections (and the source file of each):
//   [canvas]   node_editor_draw, wire shape and hit tests, socket colours (node_editor.cpp)
//   [card]     _draw_standard_node, pins, socket descriptions (node_card.cpp)
//   [widgets]  inline socket widgets, the colour swatch (node_widgets.cpp)
//   [editors]  the RGB curve editor and the per-node states of the curve and ramp editors
//              (node_ramp_curve.cpp)
//
// The application calls `node_editor_draw` once per frame inside the tab
// that shows the material, with the catalogue of scene textures and the load
// hook lent in the `Graph_UI_Context` for that call. The editor edits the graph
// directly and answers what it changed: `graph_changed` asks for a recompile,
// `values_changed` only for new uniform values.
//
// Canvas coordinates: a canvas point p is drawn at canvas_rect.min + (p + pan)
// x zoom; node positions and sizes are canvas units.
//
// Main thread only.

#include <array>
#include <cstdint>
#include <string_view>

#include "nodes/types.h"
#include "ui/core.h"
#include "ui/nodes/ui_types.h"
#include "ui/widgets_curve.h"

namespace ui_nodes {

// ---------------------------------------------------------------------------
// [canvas]

// Draws the graph and handles every canvas gesture for one frame. `id` labels
// the canvas box ("MaterialNodeEditor_%d" with the material index). Returns a
// copy of `graph_ui->changes`.
Node_Editor_Changes node_editor_draw(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                     std::string_view id);

// The four control points of the wire from source pin p0 to target pin p1.
// The same curve is handed to the wire painter (as its tangent length) and
// used by hover, knife and every other hit test, so what is hit is what is
// drawn.
struct Wire_Shape {
    float p[4][2];
};
Wire_Shape wire_shape(const float p0[2], const float p1[2]);
// The point of the wire at t in [0, 1].
std::array<float, 2> wire_point(const Wire_Shape& w, float t);
// Distance from a point to the wire sampled as `segments` straight pieces.
float wire_distance(const Wire_Shape& w, const float point[2], int segments);
// The first of `segments` pieces of the wire that properly crosses the line
// a-b: true with the crossing point, false when none does.
bool wire_cross_line(const Wire_Shape& w, const float a[2], const float b[2], int segments, float out_point[2]);

// Colour of a socket type (linear RGB, alpha 1); grey for unknown types.
std::array<float, 4> socket_type_color(nodes::Socket_Type type);

// ---------------------------------------------------------------------------
// [card]

// ---------------------------------------------------------------------------
// [widgets]

// ---------------------------------------------------------------------------
// [editors]

// The curve editor's per-node state (key "rgb_curve_tab_%d"). The node stores
// points as (x, y) only; the interpolation mode a user picks for a point is
// kept here so that it is not lost between frames.
struct _Node_RGB_Curve_UI_State {
    int64_t active_channel = 0;
    uint8_t modes[4][ui::CURVE_MAX_POINTS] = {};
};

// The ramp editor's per-node state (key "ramp_sel_%d").
struct _Node_Ramp_UI_State {
    int64_t selected_stop = 0;
};

// Draws the RGB curve editor of a `blender:rgb_curve` node inside the current
// row; true when the curves changed (already written back into the node).
bool node_rgb_curve_widget_handle(ui::UI_Context* ctx, nodes::Node_Graph* graph, nodes::Node_Handle node);

}  // namespace ui_nodes
