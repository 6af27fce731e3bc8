// Keyboard shortcuts, the menu bar, the Settings dialog and the scene and
// save dialogs the menus open.
//
// Every key-down of the focused window passes through `app_handle_key_down`
// before the interface sees the same key.
//
// Two choices of this shell:
// - A held key's repeats never run the shortcuts that replace the scene or
//   open a file dialog (Command+N, Command+O, Command+S): one press, one action.
// - In fly mode (the free viewport camera in FPS mode) C is the descend key of
//   the camera motion, so it does not cycle cameras there; the Camera menu
//   still offers every camera.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/memory.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "ui/platform_input.h"
#include "ui/widgets.h"
#include "ui/widgets_util.h"

namespace test {

using logging::Category;
using platform::Key;

// ---------------------------------------------------------------------------
// State shared by the shortcuts.

bool app_is_typing(const App_State* app, const ui::UI_Context* ctx) {
    // The node editor's add-node search takes single keys too.
    const int32_t m = app ? app->editor_material_index : -1;
    if (m >= 0 && size_t(m) < app->material_graph_uis.size() && app->material_graph_uis[size_t(m)].add_node_open)
        return true;
    if (!ctx) return false;
    // Only a text field holds the keys: the focus a click leaves on a button,
    // a tab, a menu or the node canvas does not, or the viewport's keys would
    // work or not depending on where the last click landed. An open popup
    // takes Escape for itself.
    return ui::text_field_has_focus(ctx) || ctx->popup_stack_len > 0;
}

void app_request_quit(App_State* app) {
    app->window.state = platform::Window_State::Close_Requested;
    app->platform.running = false;
}

void app_release_modal(ui::UI_Context* ctx) {
    if (!ctx) return;
    ui::close_modal(ctx);
    ctx->modal_id = 0;
    ctx->modal_open_flag = nullptr;
}

void app_take_handled_escape(App_State* app, ui::UI_Context* ctx) {
    if (!app->escape_taken) return;
    std::erase_if(ctx->key_events, [](const ui::UI_Key_Event& e) { return e.key == ui::Key_Escape; });
    app->escape_taken = false;
}

void app_set_theme(App_State* app, ui::UI_Context* ctx, int preset) {
    app->theme_preset = ui::UI_Theme_Preset(std::clamp(preset, 0, ui::UI_THEME_PRESET_COUNT - 1));
    if (ctx) ui::apply_theme_preset(ctx, app->theme_preset);
}

void app_cycle_camera(App_State* app) {
    const int32_t count = int32_t(app->scene_cameras.size());
    if (count == 0) return;
    if (app->free_camera) {
        app->free_camera = false;
        app->active_scene_camera = 0;
    } else if (app->active_scene_camera + 1 < count) {
        app->active_scene_camera += 1;
    } else {
        app->free_camera = true;
    }
    app_reset_viewport_accumulation(app);
}

void app_escape(App_State* app, ui::UI_Context* ctx, bool typing) {
    Modal_Render_State& mr = app->modal_render;
    if (app->settings_dialog_open) {
        app->settings_dialog_open = false;
        app_release_modal(ctx);
        app->escape_taken = true;
    } else if (mr.rendering) {
        // The dialog stays open: its modal must not take this Escape too.
        _modal_render_cancel(app);
        app->escape_taken = true;
    } else if (!mr.open) {
        if (typing) return;
        // Edits nothing else keeps are not thrown away by one stray Escape
        // (one meant for a popup that had just closed): the first asks.
        if (app->materials_edited && !app->quit_prompt_open) {
            app->quit_prompt_open = true;
            app->escape_taken = true;
        } else {
            app_request_quit(app);
        }
    } else {
        mr.open = false;
        app_release_modal(ctx);
        if (mr.target_valid) _modal_render_destroy_target(app);
    }
}

// Shift, Control, Alt and Super of either side, pressed alone.
static bool _modifier_key(Key k) {
    return uint64_t(k) >= uint64_t(Key::Left_Shift) && uint64_t(k) <= uint64_t(Key::Right_Super);
}

static void _toggle_fps_mode(App_State* app) {
    viewport_camera_set_mode(&app->viewport_camera, app->viewport_camera.mode == Viewport_Camera_Mode::Orbit
                                                        ? Viewport_Camera_Mode::FPS
                                                        : Viewport_Camera_Mode::Orbit);
    app_reset_viewport_accumulation(app);
}

// ---------------------------------------------------------------------------
// The key table.

int64_t app_handle_key_down(App_State* app, ui::UI_Context* ctx, const platform::Event_Key& ev,
                            bool mouse_over_node_editor) {
    const bool typing = app_is_typing(app, ctx);
    const uint8_t mods = ev.modifiers;
    const bool command = mods & (platform::modifier_bit(platform::Modifier::Control) |
                                 platform::modifier_bit(platform::Modifier::Super));
    const bool shift = mods & platform::modifier_bit(platform::Modifier::Shift);
    const bool fly_mode = app->free_camera && app->viewport_camera.mode == Viewport_Camera_Mode::FPS;

    // The quit prompt answers the next key: Escape and Enter quit, a
    // modifier alone waits, any other key keeps the session (and does only
    // that).
    if (app->quit_prompt_open && ev.key != Key::Escape) {
        if (ev.key == Key::Enter || ev.key == Key::Keypad_Enter) {
            app_request_quit(app);
        } else if (!_modifier_key(ev.key)) {
            app->quit_prompt_open = false;
            app_release_modal(ctx);
        }
        return ui::ui_key_from_platform(ev.key);
    }

    switch (ev.key) {
        case Key::Comma:
            if (command) app->settings_dialog_open = true;
            break;
        case Key::C:
            if (!typing && !app->scene_cameras.empty() && !fly_mode) app_cycle_camera(app);
            break;
        case Key::F:
            if (!typing && !mouse_over_node_editor && !command) app_frame_selected_object(app);
            break;
        case Key::N:
            if (command && !ev.is_repeat) app_load_empty_scene(app, app->allocator);
            break;
        case Key::O:
            if (command && !ev.is_repeat) app_open_scene_dialog(app);
            break;
        case Key::Q:
            if (command) app_request_quit(app);
            break;
        case Key::R:
            if (!typing && app->free_camera) {
                viewport_camera_reset(&app->viewport_camera);
                app_reset_viewport_accumulation(app);
            }
            break;
        case Key::S:
            if (command && !ev.is_repeat) app_save_viewport_framebuffer_dialog(app);
            break;
        case Key::Escape: app_escape(app, ctx, typing); break;
        case Key::Tab:
            if (!typing && app->free_camera) _toggle_fps_mode(app);
            break;
        case Key::F11: _modal_render_open_dialog(app); break;
        case Key::F12:
            if (shift)
                app_save_viewport_exr(app, "");
            else
                app_save_viewport_png(app, "");
            break;
        case Key::Keypad_Decimal:
            if (!typing) app_frame_selected_object(app);
            break;
        default: break;
    }

    return ui::ui_key_from_platform(ev.key);
}

// ---------------------------------------------------------------------------
// Scene and save dialogs.

void app_open_scene_dialog(App_State* app) {
    // Images are offered too: one opened here becomes a texture of the scene.
    static constexpr std::string_view EXTENSIONS[] = {"usd", "usda", "usdc", "usdz", "lmk", "mtlx", "png", "jpg",
                                                      "jpeg", "exr", "hdr", "tga", "bmp", "tif", "tiff"};
    app_begin_file_dialog(app, File_Request::Open_Scene,
                          {.kind = platform::Dialog_Kind::Open,
                           .title = "Open Scene (.usd, .usda, .usdc, .usdz, .lmk, .mtlx) or Image",
                           .extensions = EXTENSIONS,
                           .can_choose_directories = true});
}

std::string program_folder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The source tree's resources folder, recorded by the build: the program
// stays in its build folder (build/<configuration>/src/main), out of reach of
// the places looked relative to it.
#ifndef LMK_SOURCE_RESOURCES_DIR
#define LMK_SOURCE_RESOURCES_DIR ""
#endif

bool app_open_simple_lmk_scene(App_State* app) {
    namespace fs = std::filesystem;
    const std::string dir = program_folder();
    const std::string source =
        app->bundled_resources_folder.empty() ? std::string(LMK_SOURCE_RESOURCES_DIR) : app->bundled_resources_folder;
    std::vector<std::string> candidates = {"resources/Simple.lmk",
                                           "../resources/Simple.lmk",
                                           "../../resources/Simple.lmk",
                                           dir + "/resources/Simple.lmk",
                                           dir + "/../resources/Simple.lmk",
                                           dir + "/../Resources/Simple.lmk"};
    if (!source.empty()) candidates.push_back(source + "/Simple.lmk");
    for (const std::string& c : candidates) {
        std::error_code ec;
        if (fs::is_directory(c, ec) || fs::exists(c + "/scene.lmk", ec)) {
            logging::info(Category::Scene, "Loading Simple LMK scene: %s", c);
            return app_load_lmk_scene(app, c, app->allocator);
        }
    }
    const std::string where = source.empty() ? std::string("beside the program")
                                             : "beside the program or in " + source;
    std::error_code ec;
    const fs::path working = fs::current_path(ec);
    logging::error(Category::Scene, "Could not locate resources/Simple.lmk in the working folder (%s), %s",
                   ec ? std::string("unknown") : working.string(), where);
    app_show_scene_error(app, "Could not open Simple.lmk: it is not in the working folder's resources, " + where);
    return false;
}

void app_save_viewport_framebuffer_dialog(App_State* app) {
    if (!app->scene_gpu_loaded) return;
    const std::string proposed = default_output_name("lumarek_viewport", ".png", int64_t(std::time(nullptr)), 0);
    static constexpr std::string_view EXTENSIONS[] = {"png", "exr"};
    app_begin_file_dialog(app, File_Request::Save_Viewport,
                          {.kind = platform::Dialog_Kind::Save,
                           .title = "Save Viewport Framebuffer",
                           .default_name = proposed,
                           .extensions = EXTENSIONS});
}

// ---------------------------------------------------------------------------
// Menu bar.

using ui::wu::fill;
using ui::wu::fixed;

static void _select_viewport_camera(App_State* app) {
    app->free_camera = true;
    app_reset_viewport_accumulation(app);
}

static void _select_scene_camera(App_State* app, int32_t i) {
    app->free_camera = false;
    app->active_scene_camera = i;
    app_reset_viewport_accumulation(app);
}

std::string scene_camera_label(const App_State* app, size_t i) {
    const gpu_scene::Camera& c = app->scene_cameras[i];
    char buf[256];
    if (!c.name.empty())
        std::snprintf(buf, sizeof buf, "Scene: %.*s", int(c.name.size()), c.name.data());
    else
        std::snprintf(buf, sizeof buf, "Scene Camera #%d", int(i));
    return buf;
}

static void _set_free_mode(App_State* app, Viewport_Camera_Mode mode) {
    app->free_camera = true;
    viewport_camera_set_mode(&app->viewport_camera, mode);
    app_reset_viewport_accumulation(app);
}

static float _text_width(const ui::UI_Context* ctx, std::string_view text) {
    if (!ctx->measure_text_proc) return 0;
    return std::ceil(ctx->measure_text_proc(text, ctx->font.size > 0 ? ctx->font.size : 13.0f).width);
}

// A warning of the bar in the longest of its forms (longest first) that fits
// whole in `*room`, which it then takes from; the first form, when another is
// shown, is its tooltip. None fits: nothing is shown.
static void _draw_bar_warning(ui::UI_Context* ctx, std::span<const std::string> forms, float* room) {
    static const float WARNING[4] = {1.0f, 0.45f, 0.4f, 1.0f};
    const float gap = ctx->boxes[ctx->current_box].gap;
    for (size_t k = 0; k < forms.size(); ++k) {
        const float w = _text_width(ctx, forms[k]);
        if (w > *room) continue;
        ui::label(ctx, forms[k], fixed(w), {}, 0, WARNING);
        if (k > 0) ui::tooltip(ctx, forms[0]);
        *room -= w + gap;
        return;
    }
}

// The two titles, centred in the room the menus, the warnings and the Render
// button leave (as laid out last frame). A title that would not fit whole is
// left out, the first one first, so they never run into each other or the
// menus.
static void _draw_titles(ui::UI_Context* ctx) {
    static constexpr std::string_view TITLES[2] = {"Spectral Path Tracer", "Lumarek"};
    const uint32_t mid = ui::box_begin(ctx, "###NavTitles", ui::Clip_Content);
    {
        ui::UI_Box& b = ctx->boxes[mid];
        b.layout_axis = ui::Axis::X;
        b.size[0] = fill();
        b.size[1] = fill();
        b.child_align = 1;
        b.justify = 1;
        b.gap = ctx->boxes[b.parent].gap;
    }
    const ui::Cache_Lookup last = ui::box_cache_lookup(ctx, ctx->boxes[mid].id);
    const float room = last.found ? last.entry.rect[2] : ctx->display_size[0];
    const float gap = ctx->boxes[mid].gap;
    float width[2] = {0, 0};
    if (ctx->measure_text_proc) {
        const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
        for (int k = 0; k < 2; ++k) width[k] = ctx->measure_text_proc(TITLES[k], fs).width;
    }
    const bool both = width[0] + gap + width[1] <= room, brand = width[1] <= room;
    if (both) ui::label(ctx, TITLES[0]);
    if (both || brand) ui::label(ctx, TITLES[1]);
    ui::box_end(ctx);
}

void app_draw_menu_bar(App_State* app, ui::UI_Context* ctx) {
    ui::row_begin(ctx, "NavBar", fill(), fixed(30), 1, 0, 0, 4, 2, 8, 2, 8);
    if (ui::menu_begin(ctx, "File")) {
        if (ui::menu_item(ctx, "New Empty Scene", "Ctrl+N")) app_load_empty_scene(app, app->allocator);
        if (ui::menu_item(ctx, "Open Scene...", "Ctrl+O")) app_open_scene_dialog(app);
        if (ui::menu_item(ctx, "Open Simple.lmk")) app_open_simple_lmk_scene(app);
        ui::divider(ctx);
        if (ui::menu_item(ctx, "Render Image...", "F11")) _modal_render_open_dialog(app);
        if (ui::menu_item(ctx, "Save Viewport Framebuffer...", "Ctrl+S")) app_save_viewport_framebuffer_dialog(app);
        ui::divider(ctx);
        if (ui::menu_item(ctx, "Exit", "Ctrl+Q")) app_request_quit(app);
        ui::box_end(ctx);
    }
    if (ui::menu_begin(ctx, "Camera")) {
        if (ui::menu_item(ctx, "Viewport Camera (Dynamic)", {}, app->free_camera)) _select_viewport_camera(app);
        for (size_t i = 0; i < app->scene_cameras.size(); ++i) {
            ui::push_id(ctx, std::to_string(i));
            const bool marked = !app->free_camera && app->active_scene_camera == int32_t(i);
            if (ui::menu_item(ctx, scene_camera_label(app, i), {}, marked)) _select_scene_camera(app, int32_t(i));
            ui::pop_id(ctx);
        }
        ui::divider(ctx);
        const bool orbit = app->viewport_camera.mode == Viewport_Camera_Mode::Orbit;
        if (ui::menu_item(ctx, "Viewport Mode: Orbit", {}, app->free_camera && orbit))
            _set_free_mode(app, Viewport_Camera_Mode::Orbit);
        if (ui::menu_item(ctx, "Viewport Mode: FPS (Fly/Walk)", "Tab", app->free_camera && !orbit))
            _set_free_mode(app, Viewport_Camera_Mode::FPS);
        ui::divider(ctx);
        if (ui::menu_item(ctx, "Frame Selected Object", "F")) app_frame_selected_object(app);
        if (ui::menu_item(ctx, "Reset View", "R") && app->free_camera) {
            viewport_camera_reset(&app->viewport_camera);
            app_reset_viewport_accumulation(app);
        }
        ui::box_end(ctx);
    }
    if (ui::menu_begin(ctx, "View")) {
        if (ui::menu_begin(ctx, "Themes ▸")) {
            for (int k = 0; k < 4; ++k)
                if (ui::menu_item(ctx, THEME_NAMES[k], {}, int(app->theme_preset) == k)) app_set_theme(app, ctx, k);
            ui::box_end(ctx);
        }
        ui::box_end(ctx);
    }
    // What the scene brings comes after the menus, so File, Camera and View
    // stay where they are whatever is open. Shown while a watcher follows the
    // package's files; the item is as wide as its text.
    const bool live_link = app->live_link_active && app->live_link_watcher.active;
    if (live_link) {
        std::string_view p = app->live_link_package_path;
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        size_t slash = p.rfind('/');
        std::string_view last = p.empty() ? std::string_view(".") : slash == std::string_view::npos ? p : p.substr(slash + 1);
        char buf[512];
        std::snprintf(buf, sizeof buf, "● Live Link: %.*s", int(last.size()), last.data());
        // What the bar says of the package, not a choice: no check mark, and
        // as wide as its text.
        ui::label(ctx, buf, fixed(_text_width(ctx, buf)));
    }
    // The warnings and the titles share the room between the menus and the
    // Render button; a warning too long for it says less (the whole of it
    // on hover), so no text runs into another or under the button.
    const uint32_t middle = ui::box_begin(ctx, "###NavMiddle", 0);
    {
        ui::UI_Box& b = ctx->boxes[middle];
        b.layout_axis = ui::Axis::X;
        b.size[0] = fill();
        b.size[1] = fill();
        b.child_align = 1;
        b.gap = ctx->boxes[b.parent].gap;
    }
    const ui::Cache_Lookup last_middle = ui::box_cache_lookup(ctx, ctx->boxes[middle].id);
    float room = last_middle.found ? last_middle.entry.rect[2] : ctx->display_size[0];
    // A slice the exporter left unreadable: the scene keeps its last good
    // version, and the user sees which file and why.
    if (live_link && !app->live_link_message.empty()) {
        std::string files;
        for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f)
            if (app->live_link_slice_errors[f] != lmk::Slice_Error::None)
                files += (files.empty() ? "" : ", ") + std::string(lmk::WATCH_FILE_NAMES[f]);
        std::vector<std::string> forms = {"⚠ " + app->live_link_message};
        if (!files.empty()) forms.push_back("⚠ " + files + " could not be read");
        forms.push_back("⚠");
        _draw_bar_warning(ctx, forms, &room);
    }
    // A material the renderer could not recompile keeps its last program;
    // the user sees why the viewport did not follow the edit.
    if (!app->material_compile_message.empty()) {
        const std::string forms[] = {"⚠ " + app->material_compile_message, "⚠"};
        _draw_bar_warning(ctx, forms, &room);
    }
    _draw_titles(ctx);
    ui::box_end(ctx);  // middle
    if (ui::button(ctx, "Render")) _modal_render_open_dialog(app);
    ui::tooltip(ctx, "Open Render Image modal window (F11). Use F12 / Shift+F12 for quick viewport snapshot.");
    ui::box_end(ctx);
}

// ---------------------------------------------------------------------------
// Quit prompt.

void app_draw_quit_prompt(App_State* app, ui::UI_Context* ctx) {
    if (!app->quit_prompt_open) return;
    if (ui::modal_begin(ctx, "Quit Lumarek?", &app->quit_prompt_open, true, common::Src_Loc::current(), 430, 150)) {
        ui::label(ctx, "Material edits made in this session are not saved.");
        ui::label(ctx, "Escape or Enter quits; any other key keeps working.");
        ui::divider(ctx);
        ui::row_begin(ctx, "QuitPromptButtons", fill(), ui::UI_Size{}, 1, 2);
        ui::box_begin(ctx, "###QuitPromptSpacer", 0);
        ctx->boxes[ctx->current_box].size[0] = fill();
        ui::box_end(ctx);
        if (ui::button(ctx, "Keep Working", fixed(110), fixed(26))) {
            app->quit_prompt_open = false;
            app_release_modal(ctx);
        }
        if (ui::button(ctx, "Quit", fixed(72), fixed(26))) app_request_quit(app);
        ui::box_end(ctx);  // buttons
        ui::box_end(ctx);  // content
        ui::box_end(ctx);  // card
    }
    if (!app->quit_prompt_open && ctx->modal_open_flag == &app->quit_prompt_open) app_release_modal(ctx);
}

// ---------------------------------------------------------------------------
// Settings dialog.

void _draw_preferences_dialog(App_State* app, ui::UI_Context* ctx) {
    if (!app->settings_dialog_open) return;
    if (ui::modal_begin(ctx, "Settings", &app->settings_dialog_open, false, common::Src_Loc::current(), 440, 180)) {
        bool reset = false;
        ui::property_row_begin(ctx, "UI Theme", false, &reset, 120);
        int selected = int(app->theme_preset);
        if (ui::dropdown(ctx, "ModalPrefsThemeDrop", THEME_NAMES, 4, &selected)) app_set_theme(app, ctx, selected);
        ui::property_row_end(ctx);
        ui::divider(ctx);
        ui::row_begin(ctx, "PrefsBottomRow", fill(), ui::UI_Size{}, 1, 2);
        if (ui::button(ctx, "Done", fixed(72), fixed(24))) {
            app->settings_dialog_open = false;
            app_release_modal(ctx);
        }
        ui::box_end(ctx);  // bottom row
        ui::box_end(ctx);  // content
        ui::box_end(ctx);  // card
    }
    if (!app->settings_dialog_open && ctx->modal_open_flag == &app->settings_dialog_open) app_release_modal(ctx);
}

}  // namespace test
