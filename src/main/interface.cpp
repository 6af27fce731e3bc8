// The shell's side of the interface: setting the context up and down, the
// default dock layouts, the clipboard hooks, the dock search and hover
// tests, the tab hook the docking code calls, and the interface frame
// (menu bar, dockspace, the notices over the viewport, dialogs, read-back of
// the laid-out rectangles).
//
// The content of each tab lives in its own procedure (tabs.cpp); this file
// only chooses which one runs.

#include <cstring>

#include "common/format.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "platform/platform.h"
#include "ui/widgets.h"

namespace test {

// ---------------------------------------------------------------------------
// Layouts.

ui::Dock_Node* build_default_dock_layout(bool split_node_editor, std::pmr::memory_resource* allocator) {
    // Both tabs go in before the split, so the wide part inherits them in this order: Viewport at
    // index 0, the node editor at index 1. Without split_node_editor the two stay stacked in one
    // leaf beside the settings.
    ui::Dock_Node* root = ui::dock_node_create_leaf(DOCK_ROOT_ID, allocator);
    ui::dock_node_add_tab(root, "Viewport", 0, 0);
    ui::dock_node_add_tab(root, "Shader Node Editor", 0, 0);
    auto [main_area, side] = ui::dock_node_split(root, ui::Axis::X, true, allocator, 0.74f);
    ui::dock_node_add_tab(side, "Render Settings", 0, 0);
    if (split_node_editor) {
        // Index 1 is the node editor, by the order the tabs were added above. It leaves this leaf
        // before being added to the bottom one, so the title appears once in the tree.
        ui::dock_node_remove_tab(main_area, 1);
        auto [top, bottom] = ui::dock_node_split(main_area, ui::Axis::Y, true, allocator, 0.5f);
        (void)top;
        ui::dock_node_add_tab(bottom, "Shader Node Editor", 0, 0);
    }
    return root;
}

ui::Dock_Node* build_interface_only_dock_layout(std::pmr::memory_resource* allocator) {
    ui::Dock_Node* root = ui::dock_node_create_leaf(DOCK_ROOT_ID, allocator);
    ui::dock_node_add_tab(root, "Viewport", 0, 0);
    ui::dock_node_add_tab(root, "Shader Node Editor", 0, 0);
    // The node editor was added second, so index 1 opens the layout on it with the viewport
    // behind.
    ui::dock_node_set_active_tab(root, 1);
    return root;
}

// Searches depth first, the first child before the second, and returns the first leaf holding the
// title, whether or not that tab is the active one. An empty tree or an unknown title gives null.
ui::Dock_Node* find_dock_node_by_tab(ui::Dock_Node* node, std::string_view title) {
    if (!node) return nullptr;
    if (node->kind == 1) {
        if (ui::Dock_Node* n = find_dock_node_by_tab(node->first, title)) return n;
        return find_dock_node_by_tab(node->second, title);
    }
    for (const ui::Dock_Tab& t : node->tabs)
        if (std::string_view(t.title) == title) return node;
    return nullptr;
}

// True only when the title is the leaf's active tab and the point lies in its content, below the
// tab bar. With a rect of {100, 50, 400, 300} and a bar 24 high, x from 100 to 500 and y from 74
// to 350 count, edges included.
bool mouse_over_dock_tab(const ui::UI_Context* ctx, const ui::Dock_Node* leaf, std::string_view title, float x,
                         float y) {
    // Written as a negated comparison so that a NaN width is turned down along with zero and
    // negative ones.
    if (!leaf || !(leaf->rect[2] > 0)) return false;
    if (leaf->active_tab < 0 || size_t(leaf->active_tab) >= leaf->tabs.size()) return false;
    if (std::string_view(leaf->tabs[size_t(leaf->active_tab)].title) != title) return false;
    const float* r = leaf->rect;
    return x >= r[0] && x <= r[0] + r[2] && y >= r[1] + ctx->theme.tab_bar_height && y <= r[1] + r[3];
}

// ---------------------------------------------------------------------------
// Clipboard.

std::string_view _clipboard_get_text(void*, std::pmr::memory_resource* allocator) {
    std::pmr::string text = platform::clipboard_get_text(allocator);
    if (text.empty() || !allocator) return {};
    // The string dies on return, so its bytes are copied into the caller's allocator, which owns
    // them from then on. The copy has no terminating zero: only the view's length bounds it. A
    // failed allocation looks like an empty clipboard.
    char* copy = nullptr;
    try {
        copy = static_cast<char*>(allocator->allocate(text.size(), 1));
    } catch (const std::bad_alloc&) {
        return {};
    }
    std::memcpy(copy, text.data(), text.size());
    return std::string_view(copy, text.size());
}

void _clipboard_set_text(void*, std::string_view text) { platform::clipboard_set_text(text); }

// ---------------------------------------------------------------------------
// Set-up and teardown.

void app_interface_init(App_State* app, ui::Dock_Node* layout, const char* font_file) {
    ui::init(&app->ui, app->allocator ? app->allocator : std::pmr::get_default_resource(), font_file);
    ui::apply_theme_preset(&app->ui, app->theme_preset);
    app->ui_ready = true;
    app->dock_space = ui::Dock_State{};
    // The app owns the tree from here on, and app_interface_deinit destroys it through
    // app->allocator, so the layout has to be built on that same allocator.
    app->dock_space.root = layout;
    app->ui.get_clipboard = _clipboard_get_text;
    app->ui.set_clipboard = _clipboard_set_text;
    // Both hooks ignore their first argument, so no user data is needed.
    app->ui.clipboard_user_data = nullptr;
}

// Clearing the root and ui_ready makes a repeated call find nothing left to release.
void app_interface_deinit(App_State* app) {
    if (app->dock_space.root) ui::dock_node_destroy(app->dock_space.root, app->allocator);
    app->dock_space = ui::Dock_State{};
    // The context frees its widgets' text buffers itself.
    if (app->ui_ready) ui::deinit(&app->ui);
    app->ui_ready = false;
}

// ---------------------------------------------------------------------------
// The interface frame.

void app_build_interface(App_State* app) {
    ui::UI_Context* ctx = &app->ui;
    // -1 stands for no canvas this frame. Unless a tab drawn below records its box, the rectangle
    // read back at the end stays zero.
    app->viewport_canvas_box = -1;
    app->notice_prims_at = -1;
    app->notice_prims_count = 0;
    app_take_handled_escape(app, ctx);
    ui::begin(ctx);
    const ui::UI_Size fill{ui::UI_Size_Kind::Fill, 1, 0, 0, 0};
    ui::column_begin(ctx, "MainContainer", fill, fill);
    draw_menu_bar(app, ctx);
    // The tab procedures run inside this call, through render_dock_tab.
    ui::dockspace(ctx, &app->dock_space);
    app_draw_viewport_notices(app, ctx);
    ui::box_end(ctx);
    // Dialogs are built after the main column is closed, so they are not laid out as its children,
    // but still before the frame ends.
    draw_dialogs(app, ctx);
    ui::end(ctx);

    // Boxes have their final rectangles only once the frame has ended. Zeroing first keeps a
    // hidden viewport from leaving last frame's rectangle behind.
    std::memset(app->viewport_canvas_rect, 0, sizeof app->viewport_canvas_rect);
    if (app->viewport_canvas_box >= 0 && size_t(app->viewport_canvas_box) < ctx->boxes.size())
        std::memcpy(app->viewport_canvas_rect, ctx->boxes[size_t(app->viewport_canvas_box)].rect,
                    sizeof app->viewport_canvas_rect);
    // mouse_over_dock_tab tests against the rectangles stored in the leaves, so they have to
    // follow each new layout.
    if (app->dock_space.root) ui::dock_node_sync_rects(ctx, app->dock_space.root);
}

}  // namespace test

// The docking code's hook: the active tab of every visible leaf, by title.
void test::render_dock_tab(ui::UI_Context* ctx, ui::Dock_Node* leaf, ui::Dock_Tab* tab) {
    // The hook's signature carries no app, hence the global; while it is null, tabs stay blank.
    App_State* app = g_app_state;
    if (!app) return;
    const std::string_view title = tab->title;
    // Titles are the only key and must match the layout builders' strings exactly: a tab renamed
    // in one place alone falls through to the plain label.
    if (title == "Viewport")
        draw_viewport_tab(app, ctx, leaf);
    else if (title == "Shader Node Editor")
        draw_node_editor_tab(app, ctx, leaf);
    else if (title == "Render Settings")
        draw_render_settings_tab(app, ctx, leaf);
    else
        ui::label(ctx, common::format("Tab: %s", title));
}
