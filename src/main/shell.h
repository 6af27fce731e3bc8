#pragma once
// The interactive road of the shell: shortcuts and menus, the final-render
// dialog, the viewport tab with picking, framing and material drops, and the
// Render Settings tab with the environment lighting.
//
// Everything here runs on the main thread, between or inside frames. The
// procedures take the application state explicitly; only the dock-tab hook
// reaches it through `g_app_state`.
//
// Sections:
//   shortcuts      key table, camera cycling, Escape chain, menus, Settings dialog
//   final render   Modal_Render_State and its procedures, the Render Image dialog
//   viewport       picking, framing, material drops, dock search, the Viewport tab
//   environment    Environment_Lighting_Settings, applying it, environment maps,
//                  the Render Settings tab

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/gpu/types.h"
#include "platform/platform.h"
#include "renderer/types.h"
#include "rhi/rhi.h"
#include "ui/core.h"
#include "ui/dock.h"
#include "ui/theme.h"

namespace test {

struct App_State;

// ---------------------------------------------------------------------------
// shortcuts

// The user is typing: a widget has the keyboard, a popup is open, or the node
// editor's add-node popup is open. `ctx` may be null (no interface).
bool app_is_typing(const App_State* app, const ui::UI_Context* ctx);

// One key-down of the focused window: applies the shortcut of the key table
// (the key itself reaches the interface through the platform mapping).
// Returns the interface key (1 for keys the table does not list, 0 for the
// modifier keys themselves).
int64_t app_handle_key_down(App_State* app, ui::UI_Context* ctx, const platform::Event_Key& key,
                            bool mouse_over_node_editor);

// The C key: viewport camera, scene camera 0, 1, ..., last, viewport camera.
void app_cycle_camera(App_State* app);
// The Escape chain (Settings dialog, running final render, quit, open dialog).
void app_escape(App_State* app, ui::UI_Context* ctx, bool typing);
// Asks the main loop to end after this frame.
void app_request_quit(App_State* app);
// The quit prompt an Escape opens when material edits would be lost: a
// second Escape or Enter quits, any other key or a click outside it keeps
// the session.
void app_draw_quit_prompt(App_State* app, ui::UI_Context* ctx);
// Drops this frame's Escape from the interface's key events when the Escape
// chain already answered it (a cancelled render keeps its dialog open); runs
// before the interface frame begins.
void app_take_handled_escape(App_State* app, ui::UI_Context* ctx);
// Releases the interface's modal state after a dialog closed.
void app_release_modal(ui::UI_Context* ctx);

// The menu bar row "NavBar" and the Settings dialog, drawn in the interface
// frame.
void app_draw_menu_bar(App_State* app, ui::UI_Context* ctx);

inline constexpr std::string_view THEME_NAMES[4] = {"Lumarek Amber/Charcoal", "Slate Pro", "OLED Pure Black",
                                                    "Classic Violet"};
void app_set_theme(App_State* app, ui::UI_Context* ctx, int preset);
// "Scene: %s" with the camera's name, else "Scene Camera #%d" counted from 0.
std::string scene_camera_label(const App_State* app, size_t index);

// File dialogs beside the frame loop (file_dialogs.cpp): a request starts
// the desktop's chooser and returns; the frames go on (the viewport keeps
// refining) and the one that reads the answer acts on it. Meanwhile the
// window takes no input but Escape, which closes the chooser, and a quit;
// a plate over it says where the user is asked. One request at a time.
enum class File_Request : uint8_t { None, Open_Scene, Save_Viewport, Environment_Map, Image_Texture, Render_Output };

struct File_Dialog_State {
    File_Request request = File_Request::None;
    std::string title;
    platform::Dialog_Session session;
};

// Starts a request; false when one is running already or no chooser could be
// started. A chooser that answers at once (a test's) is acted on here.
bool app_begin_file_dialog(App_State* app, File_Request request, const platform::Dialog_Request& dialog);
bool app_file_dialog_running(const App_State* app);
// Once a frame: acts on the chooser's answer when it came.
void app_poll_file_dialog(App_State* app);
// Closes a running chooser; nothing is acted on.
void app_cancel_file_dialog(App_State* app);
// The plate over this frame's interface while a chooser runs.
void app_draw_file_dialog_plate(App_State* app);

// The folder of the running program ("." when it cannot be told).
std::string program_folder();
// Scene roads the menus offer.
void app_open_scene_dialog(App_State* app);
bool app_open_simple_lmk_scene(App_State* app);
void app_save_viewport_framebuffer_dialog(App_State* app);

// ---------------------------------------------------------------------------
// final render

inline constexpr int MODAL_OUTPUT_PATH_CAPACITY = 512;

struct Modal_Render_State {
    bool open = false;
    bool rendering = false;
    bool completed = false;
    int32_t camera_choice = 0;  // 0 viewport camera, k scene camera k - 1
    int32_t resolution_choice = 0;
    int32_t custom_width = 0, custom_height = 0;
    int32_t target_spp = 0;
    int32_t output_format = 0;  // 0 PNG, 1 OpenEXR
    char output_path[MODAL_OUTPUT_PATH_CAPACITY] = {};
    int32_t output_path_len = 0;
    renderer::Render_Target target;
    bool target_valid = false;
    int64_t render_start_time = 0;
    int64_t sample_start_time = 0;
    bool sample_timing_pending = false;
    float ms_per_sample = 0;
    float elapsed_seconds = 0;
    // The final render records its samples and its save into a pool of its
    // own, so a viewport save while it runs never resets a pool whose work is
    // still in flight.
    rhi::Cmd_Pool cmd_pool;
    bool cmd_pool_valid = false;
    // The path in `output_path` is a generated default name (replaced by a
    // fresh one when the dialog opens after a finished render); a typed or
    // browsed path is kept.
    bool path_is_default = false;
    // Outcome of the last save: `save_ok` false with the reason shown in the
    // dialog instead of the "Finished" line.
    bool save_ok = false;
    std::string save_message;
    // Where the last render was written: the "Finished" line names this file,
    // not a path typed since.
    std::string saved_path;
    // Why the last typed or browsed path was refused (empty: none).
    std::string path_message;
    // The text field's own copy of the path while it is edited.
    std::string path_edit;
    // The camera the render looks through, taken when it starts: the view
    // moved meanwhile is not mixed into it.
    gpu_scene::Camera camera;
};

// Size of a resolution choice (table of the dialog).
struct Modal_Size {
    uint32_t width = 0, height = 0;
};
Modal_Size modal_render_size(const App_State* app);
// The camera the final render looks through: the chosen one, and from the
// start of a render the copy taken then.
const gpu_scene::Camera* modal_render_camera(const App_State* app);
// Default name "lumarek_render_%04d%02d%02d_%02d%02d%02d.%s" for the given UTC
// time; `counter` > 0 appends "_%d" (names of one second that exist already).
std::string modal_render_default_name(int64_t unix_seconds, int32_t counter, bool exr);
// Stores a path; false (with `path_message` set and nothing changed) when it
// does not fit the 512-byte field.
bool modal_render_set_path(Modal_Render_State* mr, std::string_view path, bool is_default);

// The progress meter's text and fraction, and the status line below it.
std::string modal_render_progress_text(const App_State* app, float* fraction);
enum class Modal_Status_Kind { Plain, Finished, Failed };
std::string modal_render_status_text(const App_State* app, Modal_Status_Kind* kind);
// While the render runs, what waits for its end to change the scene: the
// live link's files and a scene asked for ("materials.lmk, lights.lmk (live
// link), Kitchen.usda (dropped)"); empty when nothing waits.
std::string modal_render_waiting_text(const App_State* app);

// ---------------------------------------------------------------------------
// viewport

void app_frame_selected_object(App_State* app);
void app_draw_viewport_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node* leaf);
// An end of the orientation gizmo (0 X, 1 Y, 2 Z, 3 -X, 4 -Y, 5 -Z): the free
// orbit camera looks from that side.
void app_view_along_axis(App_State* app, int32_t axis);
// The badge text of the viewport.
std::string viewport_progress_text(const App_State* app);
// Sets the selection and mirrors it into the settings' highlight ids.
void app_set_selection(App_State* app, int32_t instance, int32_t submesh);

// ---------------------------------------------------------------------------
// environment

struct Environment_Lighting_Settings {
    int32_t mode = 0;  // 0 Scene Default, 1 Environment Map, 2 Constant Color, 3 Procedural Sky
    bool keep_analytical_lights = false;
    float ambient_color[3] = {0.85f, 0.85f, 0.85f};
    float intensity = 1.0f;
    float exposure = 0.0f;
    float dome_rotation = 0.0f;  // degrees about Z
    int32_t hdri_texture_index = -1;
    std::pmr::string hdri_path;
    // Why no environment map is loaded (the last load that failed, or the
    // default map that is not there); empty once one is.
    std::string hdri_problem;
    int32_t sky_model = 0;  // 0 Hosek-Wilkie, 1 Preetham, 2 Nishita, 3 Hillaire
    float sun_elevation = 40.0f;
    float sun_azimuth = 45.0f;
    float turbidity = 2.5f;
    bool solar_disc_nee = true;
    std::pmr::vector<Light> saved_lights;
    std::pmr::vector<Infinite_Light> saved_infinite_lights;
};

inline constexpr std::string_view DEFAULT_ENVIRONMENT_MAP = "examples/assets/hdri/studio_small_09_2k.exr";

// The infinite lights the environment settings ask for (mode 1 needs
// `hdri_texture_index` to name a scene texture, else the constant colour).
std::pmr::vector<Infinite_Light> environment_infinite_lights(const Environment_Lighting_Settings& env,
                                                             size_t texture_count,
                                                             std::pmr::memory_resource* allocator);
// What the "HDRI File" slot shows: the file name of the environment map the
// scene holds, or "none — constant colour" when none is loaded (the reason is
// in `hdri_problem`).
std::string environment_map_slot_text(const App_State* app);
// The default environment map beside the program (empty when absent).
std::string default_environment_map_path();
// The built-in settings "Reset All Settings" restores.
renderer::Render_Settings builtin_render_settings();
void app_draw_render_settings_tab(App_State* app, ui::UI_Context* ctx);

}  // namespace test
