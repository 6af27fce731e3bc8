#pragma once
// Procedures of the interface core used only by the interface library's own
// sources (and tests): box modifiers and draw commands, persistent state, the
// layout passes, popup placement and interaction resolution.

#include <cstdint>

#include "ui/core.h"

namespace ui {

void _apply_mods_to_box(UI_Box* box, const Box_Mods* mods);
void _append_box_draw_cmd(UI_Context* ctx, uint32_t box, const Box_Draw_Cmd& cmd);
bool _is_popup_box_id(UI_Context* ctx, uint64_t id);
// Returns the id's record, inserting a zeroed one first. The pointer stays
// valid until `deinit` (node-stable storage).
UI_Persistent_State* _get_or_create_persistent_state(UI_Context* ctx, uint64_t id);
// The id's record when it exists, else nullptr.
UI_Persistent_State* _find_persistent_state(UI_Context* ctx, uint64_t id);
void _layout_pass_1_independent(UI_Context* ctx, uint32_t box);
void _layout_pass_2_dependent(UI_Context* ctx, uint32_t box);
void _layout_pass_3_refit(UI_Context* ctx, uint32_t box);
void _layout_pass_4_position(UI_Context* ctx, uint32_t box, float x, float y, float x0, float y0, float x1, float y1);
float _sum_children_on_axis(UI_Context* ctx, const UI_Box* box, Axis axis);
// Places a floating popup-layer box (after passes 1 to 3); returns (x, y).
void _place_popup(UI_Context* ctx, const UI_Box* box, float out[2]);
bool _is_point_shielded(UI_Context* ctx, bool skip, float x, float y);
// Called by begin and end (interaction against the previous frame's hit list).
void _resolve_interaction(UI_Context* ctx);
void _snapshot_solved_hit_boxes(UI_Context* ctx);
void _drag_drop_badge_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);

}  // namespace ui
