#pragma once
// Procedures of the node editor used only by its own sources (and tests): the
// node card and its pins, and the preview evaluator, ball and thumbnails.

#include <array>
#include <cstdint>
#include <string_view>

#include "ui/nodes/node_editor.h"
#include "ui/nodes/node_preview.h"
#include "ui/nodes/ui_types.h"

namespace ui_nodes {

// Draws one node (not a reroute) as a card inside the canvas box. Writes the
// node's measured size, its pins' records, drags and selection into graph_ui.
void _draw_standard_node(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                         nodes::Node_Handle node);
// A card's size on screen at `zoom`, as the canvas draws it there: its width
// as laid out at that zoom (within half a pixel), its height the last measured
// one scaled; a reroute its dot.
void card_screen_size(const nodes::Node_Graph* graph, nodes::Node_Handle node, const Node_UI& view, float zoom,
                      float out[2]);
// Opens and closes the pin box of a socket inside the current row: a floating
// child whose centre sits at row position + anchor x row size + offset.
uint32_t _emit_socket_pin_box(ui::UI_Context* ctx, nodes::Socket_Handle socket, nodes::Socket_Hint shape, bool filled,
                              const float anchor[2], const float offset[2], float size, const float color[4]);
// The description of a socket: an exact fixed socket of the schema, else a
// variadic element description whose identifier prefixes the socket's ("pos"
// for "pos_3"); null when nothing matches or the schema is null.
const nodes::Socket_Desc* _find_socket_desc(const nodes::Node_Schema* schema, std::string_view identifier,
                                            bool is_output);
// The point storage inputs of an RGB curve node, never drawn as rows.
bool _is_rgb_curve_internal_socket(std::string_view identifier);
// The value editor of one socket inside the current row; true when the value
// was changed (and already stored). `graph_ui` may be null (no catalogue).
bool _draw_inline_socket_widget(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                nodes::Node_Socket* socket, const nodes::Socket_Desc* desc, bool is_inline_property);
// A colour label and swatch that opens a picker and carries "COLOR_RGBA"
// payloads by drag and drop; true when the colour changed.
bool _draw_node_color_swatch(ui::UI_Context* ctx, std::string_view label, float color[4], bool has_alpha);

// One output of one node at the preview coordinate (u right, v up, both in
// [0, 1]) as linear RGB; a scalar s is (s, s, s).
Rgb _eval_node_color_at_uv(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output,
                           const float uv[2], int depth);
nodes::Socket_Handle _preview_find_input(const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                         std::string_view identifier);
float _preview_resolve_float(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                             int depth, const float uv[2], float fallback);
Rgb _preview_resolve_color(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                           int depth, const float uv[2], Rgb fallback);
Rgb _preview_resolve_vector(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                            int depth, const float uv[2]);
int32_t _preview_resolve_int(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier);
bool _preview_resolve_bool(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                           bool fallback);
float _perlin_noise_3d(float x, float y, float z);
float _fbm_noise_3d(float x, float y, float z, float detail, float roughness, float lacunarity);
Rgb _rgb_to_hsv(float r, float g, float b);
Rgb _hsv_to_rgb(float h, float s, float v);
// Rz(rz) Ry(ry) Rx(rx) p, and p times the transpose of that matrix.
Rgb _euler_xyz_rot(Rgb p, float rx, float ry, float rz);
Rgb _euler_zyx_rot(Rgb p, float rx, float ry, float rz);
// Whether floor(a) + floor(b) is odd (checker patterns), for any float.
bool _checker_odd(float a, float b);
// The maths node's operation on two numbers (without the clamp).
float _preview_math(int op, float a, float b);
// The colour mixer's blend of A and B by f (factor already clamped as asked).
Rgb _preview_blend(int mode, Rgb a, Rgb b, float f);
Closure_Ball_Params _extract_closure_ball_params(const nodes::Node_Graph* graph, nodes::Node_Handle node, int depth,
                                                 const float uv[2]);
// The ball's pixel at preview coordinate (u, v) as encoded RGB in [0, 1]
// (background, sRGB-encoded tone-mapped ball, and the antialiased edge).
Rgb _closure_ball_pixel(const nodes::Node_Graph* graph, nodes::Node_Handle node, float u, float v);
uint64_t _preview_tex_thumb_key(const Texture_Catalog_Entry* entry, bool* ok);
Thumb_Result _get_or_decode_preview_tex_thumb(const Texture_Catalog_Entry* entry);
std::array<float, 4> _sample_preview_tex_thumb(const Preview_Tex_Thumb* thumb, bool non_colour, float u, float v);
// Whether the node is previewed as a shaded ball rather than a colour.
bool _preview_uses_ball(nodes::Node_Type_Id type);
uint64_t _preview_pool_key(const nodes::Node_Graph* graph, nodes::Node_Handle node);

// Card height at zoom 1 from the node's rows, widgets and preview.
float _estimate_node_unscaled_height(const nodes::Node_Graph* graph, nodes::Node_Handle node, const Node_UI* view);
// Whether the node slot is live (handle set and a type).
bool _node_is_live(const nodes::Node_Graph* graph, nodes::Node_Handle node);

}  // namespace ui_nodes
