#pragma once
// View records of the node editor and the operations that keep them in step
// with a material graph.
//
// Sections:
//   [records]   Graph_UI_Context, Node_UI, Pin_UI, Node_Editor_Changes
//   [lifetime]  graph_ui_context_create / graph_ui_context_destroy
//   [sync]      graph_ui_sync, node_ui_instantiate, height estimate, header colours
//   [layout]    graph_ui_auto_layout, graph_ui_frame_all, draw order, selection
//
// Nothing here is stored in the graph: the graph holds what the renderer
// needs, the view holds where and how each node is drawn. Views are indexed
// like the graph: the view of node handle h is nodes[h], the pin of socket s
// is pins[s]. Handles are never reused, so an index stays valid; a dead
// node's view stays in place and is no longer read.
//
// Main thread only.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/types.h"
#include "ui/nodes/texture_catalog.h"
#include "ui/theme.h"

namespace ui_nodes {

inline constexpr uint32_t INVALID_LINK = 0xFFFFFFFFu;
inline constexpr uint32_t INVALID_BOX = 0xFFFFFFFFu;

// What one editor frame changed in the graph.
struct Node_Editor_Changes {
    bool graph_changed = false;   // nodes or links added or removed: recompile
    bool values_changed = false;  // only input values edited: update the uniform block
};

struct Node_UI {
    float pos[2] = {0, 0};       // top-left of the card, canvas units
    float size[2] = {0, 0};      // card size at zoom 1
    std::string_view title;      // the schema's name (catalogue text) or "node"
    float header_color[4] = {0, 0, 0, 0};  // alpha <= 0: not computed yet
    bool collapsed = false;
    bool selected = false;
    bool show_preview = false;
    uint32_t preview_texture = 0;  // bindless index the card shows; 0 none
    int32_t preview_slot = 0;      // preview pool slot held, -1 none
    bool preview_dirty = false;
    uint16_t collapsed_groups = 0;  // folded input groups of an OpenPBR card
};

struct Pin_UI {
    float pos[2] = {0, 0};  // screen position of the pin centre this frame
    uint32_t box = 0;       // box that drew the pin
    float color[4] = {0, 0, 0, 0};
    nodes::Socket_Hint hint = nodes::Socket_Hint::Value;
    bool drawn = false;
};

// A screen rectangle in pixels.
struct Canvas_Rect {
    float min[2] = {0, 0};
    float max[2] = {0, 0};
};

struct Graph_UI_Context {
    std::pmr::vector<Node_UI> nodes;
    std::pmr::vector<Pin_UI> pins;
    std::pmr::vector<int32_t> draw_order;  // back to front; the last is on top
    std::pmr::memory_resource* allocator = nullptr;
    float pan[2] = {0, 0};
    float zoom = 1;
    float target_zoom = 1;
    float zoom_anchor[2] = {0, 0};
    Canvas_Rect canvas_rect = {};  // screen pixels, as laid out in the previous frame
    uint32_t canvas_box = INVALID_BOX;
    ui::UI_Theme theme_backup = {};
    bool layout_done = false;
    bool panning = false;
    bool drag_node_moved = false;
    bool grab_mode = false;
    uint32_t drag_node = nodes::INVALID_NODE;
    bool link_drag_active = false;
    uint32_t link_drag_node = nodes::INVALID_NODE;
    uint32_t link_drag_socket = nodes::INVALID_SOCKET;
    bool link_drag_from_output = false;
    uint32_t hovered_pin = nodes::INVALID_SOCKET;
    uint32_t hovered_link = INVALID_LINK;
    uint32_t drop_target_socket = nodes::INVALID_SOCKET;
    bool cycle_warning = false;
    bool marquee_active = false;
    float marquee_start[2] = {0, 0};
    bool gesture_active = false;
    bool gesture_inserts_reroutes = false;
    float gesture_start[2] = {0, 0};
    float right_press_pos[2] = {0, 0};
    bool add_node_open = false;
    uint64_t add_node_box_id = 0;
    float add_node_canvas_pos[2] = {0, 0};
    float add_node_screen_pos[2] = {0, 0};
    std::string add_node_search;  // at most 256 bytes
    bool add_node_focus_search = false;  // the next popup frame gives its search field the keyboard
    uint64_t add_node_search_field = 0;   // that field's id while the popup is open
    int32_t add_node_highlight = 0;       // the result Enter adds (Up and Down move it)
    uint32_t pending_socket = nodes::INVALID_SOCKET;
    bool pending_from_output = false;
    std::span<const Texture_Catalog_Entry> texture_catalog;  // lent for one editor frame
    Load_Texture_File_Proc load_texture_file = nullptr;
    void* load_texture_user_data = nullptr;
    Node_Editor_Changes changes = {};
    float measured_zoom = 0;  // the zoom the cards were last drawn (and measured) at
    // The last framing, checked again on the canvas's next frames (while
    // `passes` last) with the heights the cards measured at its zoom.
    struct Reframe {
        uint8_t passes = 0;
        bool all_nodes = false;
        float least_zoom = 0;
        float view_size[2] = {0, 0};
        float pan[2] = {0, 0}, zoom = 0;  // the view the framing left
    } reframe;
};

// ---------------------------------------------------------------------------
// [lifetime]

Graph_UI_Context graph_ui_context_create(std::pmr::memory_resource* allocator);
// Frees the arrays and zeroes the record; null is ignored.
void graph_ui_context_destroy(Graph_UI_Context* ctx);

// ---------------------------------------------------------------------------
// [sync]

// Brings the view in line with the graph: zoom repair, one view per node slot
// and one pin per socket slot, titles, sizes and colours, dangling gesture
// handles cleared, a draw order holding every live node once, and the
// automatic first layout of a graph whose nodes all sit at the origin.
void graph_ui_sync(nodes::Node_Graph* graph, Graph_UI_Context* ctx);

// Instantiates the schema and, with a view, places the new card at `pos` and
// brings it to the front. INVALID_NODE when the graph refused.
nodes::Node_Handle node_ui_instantiate(nodes::Node_Graph* graph, const nodes::Node_Schema* schema,
                                       Graph_UI_Context* ctx, const float pos[2]);

// Header colour of a node type (schema null: a type the catalogue lacks).
std::array<float, 4> node_header_color(const nodes::Node_Schema* schema, nodes::Node_Type_Id type);

// ---------------------------------------------------------------------------
// [layout]

// The canvas's zoom range (the wheel and pinching keep within it).
// At the least zoom cards show no words, only their shapes and pins (each
// says its name on hover): an overview in which Frame All fits a large graph.
inline constexpr float GRAPH_UI_MIN_ZOOM = 0.2f, GRAPH_UI_MAX_ZOOM = 2.0f;
// The least zoom of a framing the user did not ask for (a first layout, a
// graph shown for the first time): the cards keep their words, and a graph
// too large for the canvas at that zoom keeps its output's side whole.
inline constexpr float GRAPH_UI_READABLE_ZOOM = 0.72f;

// Columns by longest path to the output, rows sorted by the consumers'
// heights; sets every live node's height estimate and `layout_done`, then
// frames all nodes.
void graph_ui_auto_layout(nodes::Node_Graph* graph, Graph_UI_Context* ctx);
// Chooses pan and zoom so that the nodes (the selected ones when any is
// selected and `all_nodes` is false), as their cards are drawn at that zoom,
// fill a canvas of `view_size` pixels whole and centred, 40 pixels in from
// each side, at a zoom between `least_zoom` and 1; nodes too wide for the
// canvas even at `least_zoom` keep the output's side whole, at the right.
void graph_ui_frame_all(const nodes::Node_Graph* graph, Graph_UI_Context* ctx, bool all_nodes,
                        const float view_size[2], float least_zoom = GRAPH_UI_MIN_ZOOM);
// The last framing checked again once the cards have been drawn at its zoom
// (the canvas calls it each frame before the cards), while its
// `reframe.passes` last: a card measures its height as it draws (rows with
// widgets or words come and go with the zoom, each row a whole number of
// pixels), and with the heights measured there it recentres the cards and,
// where they do not fit, lowers the zoom. A view moved since (or a card being
// dragged) is left alone. The canvas asks for passes after the framings the
// user asks for (Frame All, F, Home).
void graph_ui_reframe(const nodes::Node_Graph* graph, Graph_UI_Context* ctx);
inline constexpr uint8_t GRAPH_UI_REFRAME_PASSES = 4;
void graph_ui_bring_to_front(Graph_UI_Context* ctx, nodes::Node_Handle node);
// Selects exactly `node` (INVALID_NODE clears the selection).
void graph_ui_select_single(Graph_UI_Context* ctx, nodes::Node_Handle node);

}  // namespace ui_nodes
