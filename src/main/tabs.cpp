// The content of the dock tabs, the menu bar and the dialogs, one procedure
// each, called from the interface frame (interface.cpp).
//
// The menu bar, the Viewport and Render Settings tabs, the dialogs and the
// shortcut table live with the rest of the interactive road (shell.h); the
// node editor tab with material editing (materials.h).

#include "main/app.h"
#include "main/main_internal.h"
#include "ui/widgets.h"

namespace test {



void draw_menu_bar(App_State* app, ui::UI_Context* ctx) { app_draw_menu_bar(app, ctx); }

void draw_viewport_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node* leaf) {
    app_draw_viewport_tab(app, ctx, leaf);
}

void draw_node_editor_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node*) { app_draw_node_editor_tab(app, ctx); }

void draw_render_settings_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node*) {
    app_draw_render_settings_tab(app, ctx);
}

void draw_dialogs(App_State* app, ui::UI_Context* ctx) {
    _draw_modal_render_dialog(app, ctx);
    _draw_preferences_dialog(app, ctx);
    app_draw_quit_prompt(app, ctx);
}

void handle_key_down(App_State* app, const platform::Event_Key& key) {
    app_handle_key_down(app, app->ui_ready ? &app->ui : nullptr, key, app->mouse_over_node_editor);
}

}  // namespace test
