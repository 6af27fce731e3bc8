// The content of the dock tabs, the menu bar and the dialogs, one procedure
// each, called from the interface frame (interface.cpp).
//
// What is drawn today: the menu bar row with the program's name, and the
// viewport canvas showing the progressive render. The node editor and the
// render settings tabs are empty panels until their editors exist; the menus,
// dialogs, shortcut table and object picking are not part of this build
// either (their procedures are the places they go).

#include "main/app.h"
#include "ui/widgets.h"

namespace test {

static const ui::UI_Size FILL{ui::UI_Size_Kind::Fill, 1, 0, 0, 0};

static ui::UI_Size _pixels(float v) { return ui::UI_Size{ui::UI_Size_Kind::Pixels, v, v, v, 1}; }

static void _put(float out[4], const ui::UI_Color& c) {
    out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a;
}

void draw_menu_bar(App_State*, ui::UI_Context* ctx) {
    const uint32_t bar = ui::row_begin(ctx, "NavBar", FILL, _pixels(30), 1, 0, ui::Draw_Background, 12, 0, 10, 0, 10);
    _put(ctx->boxes[bar].bg_color, ctx->theme.bg_1);
    ui::label(ctx, "Lumarek");
    ui::box_end(ctx);
}

void draw_viewport_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node*) {
    // The render at `viewport_size`, centred in the panel.
    ui::column_begin(ctx, "ViewportCanvas", FILL, FILL, 1, 1);
    const renderer::Render_Target& t = app->viewport_target;
    if (t.width != 0 && t.texture.texture) {
        app->viewport_canvas_box =
            int32_t(ui::image(ctx, t.texture.slot, _pixels(app->viewport_size[0]), _pixels(app->viewport_size[1])));
    }
    ui::box_end(ctx);
}

void draw_node_editor_tab(App_State*, ui::UI_Context* ctx, ui::Dock_Node*) {
    ui::column_begin(ctx, "NodeEditorPanel", FILL, FILL);
    ui::box_end(ctx);
}

void draw_render_settings_tab(App_State*, ui::UI_Context* ctx, ui::Dock_Node*) {
    ui::column_begin(ctx, "RenderSettingsPanel", FILL, FILL);
    ui::box_end(ctx);
}

void draw_dialogs(App_State*, ui::UI_Context*) {}

void handle_key_down(App_State*, const platform::Event_Key&) {}

void _handle_viewport_object_pick(App_State*, ui::Dock_Node*, bool, float, float) {}

}  // namespace test
