#pragma once
// What the node editor's sources share: node type identifiers, small layout
// and graph helpers, and the few procedures one section calls in another.
// Included by node_editor.cpp (the canvas), node_card.cpp, node_widgets.cpp
// and node_ramp_curve.cpp only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/src_loc.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/core.h"
#include "ui/nodes/ui_nodes_internal.h"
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

inline constexpr nodes::Node_Type_Id REROUTE_ID = node_type_id("core", "reroute");
inline constexpr nodes::Node_Type_Id OPEN_PBR_ID = node_type_id("lumarek", "open_pbr_surface");
inline constexpr nodes::Node_Type_Id COLOR_RAMP_ID = node_type_id("blender", "color_ramp");
inline constexpr nodes::Node_Type_Id RGB_CURVE_ID = node_type_id("blender", "rgb_curve");
inline constexpr nodes::Node_Type_Id IMAGE_TEXTURE_ID = node_type_id("lumarek", "image_texture");
inline constexpr nodes::Node_Type_Id CONSTANT_COLOR_ID = node_type_id("core", "constant_color");
inline constexpr nodes::Node_Type_Id CONSTANT_FLOAT_ID = node_type_id("core", "constant_float");

// Rounds half away from zero.
inline float R(float x) { return std::round(x); }
inline float scaled(float z, float base, float minimum) { return std::max(R(z * base), minimum); }
inline float safe_zoom(float z) { return std::max(z, 0.1f); }
// The side of a reroute dot at zoom z.
inline float reroute_diameter(float z) { return std::max(14 * z, 10.0f); }

// A scope named by a number. A box's id is the XOR of the hashes of the
// scopes around it, and the hashes of two numbers written alike differ in a
// few bits only: a card row's scope (0x400000 + socket) and its pin's
// (0x500000 + socket) made one pin's id equal to its neighbour's, whose
// rectangle it then took. The number is scrambled first (the finaliser of
// SplitMix64), so that scope hashes do not cancel across two levels.
inline void push_id_value(ui::UI_Context* ctx, uint64_t v, common::Src_Loc loc = common::Src_Loc::current()) {
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    v ^= v >> 31;
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
    ui::push_id(ctx, std::string_view(buf, (size_t)n), loc);
}

inline std::string_view fmt(char* buf, size_t cap, const char* format, auto... args) {
    int n = std::snprintf(buf, cap, format, args...);
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}

inline bool socket_live(const nodes::Node_Graph* g, Socket_Handle s) {
    return s < g->sockets.size() && g->sockets[s].node != INVALID_NODE;
}

inline bool node_live(const nodes::Node_Graph* g, Node_Handle n) { return _node_is_live(g, n); }

inline const nodes::Node_Schema* schema_of(const nodes::Node_Graph* g, Node_Handle n) {
    return nodes::schema_find_by_type_id(g->nodes[n].type_id);
}

inline bool left_pressed(const ui::UI_Context* ctx) { return ctx->buttons_pressed & ui::Button_Left; }

inline void box_size(ui::UI_Box& b, ui::UI_Size x, ui::UI_Size y) {
    b.size[0] = x;
    b.size[1] = y;
}

// A flexible spacer inside a row.
inline void spacer(ui::UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current()) {
    const uint32_t i = ui::box_begin(ctx, "###spacer", ui::No_Hit, loc);
    box_size(ctx->boxes[i], fill(), fixed(1));
    ui::box_end(ctx, loc);
}

// [widgets] Whether the socket is the texture slot input of an image texture
// node (edited with the texture picker, in a taller row).
bool _is_texture_slot_socket(const nodes::Node_Graph* g, const nodes::Node_Socket* s);

// [editors] The colour ramp editor of a colour ramp node inside the current card.
// Returns 1 when the stops changed, 2 when element groups had to be created
// for a node that had none (a structural change), else 0.
int _color_ramp_editor(ui::UI_Context* ctx, nodes::Node_Graph* g, nodes::Node_Handle node);

}  // namespace ui_nodes
