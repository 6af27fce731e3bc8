#pragma once
// Docking: the main window as a tree of panes.
//
// Every leaf is a pane with a tab bar whose active tab shows the content the
// application draws in `test::render_dock_tab`; every inner node splits its
// area between two children along one axis with a draggable splitter. Tabs
// are activated by clicking, closed with their close box or the middle
// button, reordered or moved by dragging (dropping on a pane edge splits that
// pane), listed in an overflow menu, and any pane can be maximised.
//
// Per frame the application calls `dockspace` between `begin` and `end`, and
// `dock_node_sync_rects` on the root after `end`: hit tests, drop zones and
// crossings use the rectangles of the previous laid-out frame.
//
// The state never holds node pointers across frames: the drag source, the
// drop target and the splitter crossings are kept as node ids and looked up
// when used, so closing a pane during a drag cannot leave a dangling reference.
//
// Main thread only; the id counter is a plain process-wide variable.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/core.h"

namespace ui {

inline constexpr float DOCK_TAB_ESTIMATE = 90;  // width of a tab not drawn yet

struct Dock_Tab {
    uint64_t id = 0;
    std::pmr::string title;  // owned copy
    uint8_t closable = 0;
    float rect[4] = {0, 0, 0, 0};
    uint32_t box = UI_NONE;
    uint64_t box_id = 0;  // the id of that box, checked before its rect is copied
};

struct Dock_Node {
    uint64_t id = 0;
    uint8_t kind = 0;  // 0 leaf, 1 split
    float rect[4] = {0, 0, 0, 0};
    Axis axis = Axis::X;
    float ratio = 0;
    Dock_Node* first = nullptr;
    Dock_Node* second = nullptr;
    std::pmr::vector<Dock_Tab> tabs;
    int active_tab = 0;
    uint64_t content_box_id = 0;
    uint32_t content_box = UI_NONE;
    std::pmr::memory_resource* allocator = nullptr;  // the node was made with it

    explicit Dock_Node(std::pmr::memory_resource* mem) : tabs(mem), allocator(mem) {}
};

enum class Dock_Drop_Zone : uint8_t { None = 0, Center = 1, Left = 2, Right = 3, Top = 4, Bottom = 5 };

struct Dock_State {
    Dock_Node* root = nullptr;
    uint64_t maximized_id = 0;
    // Tab-drag candidate (drag_source_id 0 = none).
    Dock_Tab drag_tab;
    bool drag_tab_present = false;
    uint64_t drag_source_id = 0;
    int drag_source_index = 0;
    float drag_press_pos[2] = {0, 0};
    float drag_grab_offset[2] = {0, 0};
    bool dragging = false;
    // Drop target of this frame.
    uint64_t drop_target_id = 0;
    Dock_Drop_Zone drop_zone = Dock_Drop_Zone::None;
    float drop_rect[4] = {0, 0, 0, 0};
    int drop_index = 0;
    bool drop_pending = false;
    // Corner drag over crossing splitters.
    bool corner_dragging = false;
    uint64_t corner_x_id = 0, corner_y_id = 0;
    float corner_press_pos[2] = {0, 0};
    float corner_start_ratio[2] = {0, 0};
    uint64_t hot_corner_x_id = 0, hot_corner_y_id = 0;
    bool tree_changed = false;
};

// Frame-temporary record of one drawn leaf that has tabs.
struct Dock_Leaf_Record {
    Dock_Node* node = nullptr;
    uint32_t box = UI_NONE;
    std::pmr::vector<uint32_t> tab_boxes;
};

struct Dock_Remove_Result {
    bool removed = false;
    Dock_Tab tab;
};

// Process-wide counter behind derived node ids.
extern uint64_t _dock_node_id_counter;

uint64_t dock_tab_id(uint64_t node_id, std::string_view title);

Dock_Node* dock_node_create_leaf(uint64_t id, std::pmr::memory_resource* allocator);
int dock_node_add_tab(Dock_Node* node, std::string_view title, uint8_t closable, uint64_t id = 0);
Dock_Remove_Result dock_node_remove_tab(Dock_Node* node, int index);
void dock_node_set_active_tab(Dock_Node* node, int index);
std::pair<Dock_Node*, Dock_Node*> dock_node_split(Dock_Node* node, Axis axis, bool keep_first,
                                                  std::pmr::memory_resource* allocator, float ratio);
bool dock_node_prune_empty(Dock_Node** node, std::pmr::memory_resource* allocator);
// Frees the node and everything below it with the allocators they were made
// with (`allocator` is used only for nodes that recorded none).
void dock_node_destroy(Dock_Node* node, std::pmr::memory_resource* allocator);
Dock_Node* dock_node_find_leaf_by_id(Dock_Node* node, uint64_t id);
// Copies the rectangles the boxes of the last laid-out frame took into the
// tree (splits get the bounding rectangle of their two sides).
void dock_node_sync_rects(UI_Context* ctx, Dock_Node* node);

void splitter(UI_Context* ctx, std::string_view label, bool vertical, float* ratio, bool highlighted,
              common::Src_Loc loc, float available);
void dock_space_render_node(UI_Context* ctx, Dock_State* state, Dock_Node* node,
                            std::pmr::vector<Dock_Leaf_Record>* leaves, common::Src_Loc loc);
void dockspace(UI_Context* ctx, Dock_State* state, common::Src_Loc loc = common::Src_Loc::current());

}  // namespace ui

namespace test {
// The application's tab renderer: draws the content of a leaf's active tab.
// Every program that docks defines it.
void render_dock_tab(ui::UI_Context* ctx, ui::Dock_Node* leaf, ui::Dock_Tab* tab);
}  // namespace test
