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
//   notices        the plates and notes over the viewport, their placement and painting
//   environment    Environment_Lighting_Settings, applying it, environment maps,
//                  the Render Settings tab

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/gpu/types.h"
#include "platform/platform.h"
#include "renderer/types.h"
#include "rhi/rhi.h"
#include "ui/core.h"
#include "ui/dock.h"
#include "ui/font.h"
#include "ui/painter.h"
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
// The plate's text while a chooser runs ("Open Scene: choose in the file
// dialog (Escape closes it)"); empty when none does.
std::string app_file_dialog_plate_text(const App_State* app);

// The folder of the running program ("." when it cannot be told).
std::string program_folder();
// Scene roads the menus offer.
void app_open_scene_dialog(App_State* app);
// The bundled sample scene, looked for in the working folder, beside the
// program and in the source tree the program was built from; where it is
// in none of them, the viewport says so.
bool app_open_simple_lmk_scene(App_State* app);
void app_save_viewport_framebuffer_dialog(App_State* app);

// ---------------------------------------------------------------------------
// final render

inline constexpr int MODAL_OUTPUT_PATH_CAPACITY = 512;

struct Modal_Render_State {
    bool open = false;
    bool rendering = false;
    bool completed = false;
    // Cancelled while a sample was under way: that sample is told to stop,
    // and `rendering` holds until it has, `stopped_at` the samples the render
    // had then.
    bool stopping = false;
    uint32_t stopped_at = 0;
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
    // Why the last Start Render rendered nothing ("" when it started): its
    // render target could not be made. The dialog says it while the size
    // asked for is the one refused.
    std::string start_refusal;
    uint32_t start_refused_size[2] = {};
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
// Where the viewport's own overlays stand, as the last laid-out frame put
// them (x, y, w, h in window points; a width of 0: not shown): the strip of
// top controls, the orientation gizmo and the progress badge. The notices
// keep clear of them and a click on one picks nothing.
struct Viewport_Overlays {
    float top_controls[4] = {};
    float gizmo[4] = {};
    float badge[4] = {};
};
// Whether the point (x, y) lies on one of them.
bool viewport_overlays_hold(const Viewport_Overlays& overlays, float x, float y);
// Sets the selection and mirrors it into the settings' highlight ids.
void app_set_selection(App_State* app, int32_t instance, int32_t submesh);
// The distance the camera the viewport looks through looks at, which the
// ground grid's spacing follows: the free camera's orbit distance (kept while
// it flies), a scene camera's aim; no farther than where its middle ray meets
// the ground.
float app_grid_distance(App_State* app);

// ---------------------------------------------------------------------------
// notices

// What the window says over the viewport: plates for what it is doing (a
// long step, a file dialog waiting for the user, the first sample of a scene,
// kernels that could not be compiled) and notes on what just happened (a
// save, a scene that did not open, where an opened image went, textures
// refused or loaded incomplete, MaterialX node categories left out). They
// form one list, in the order `app_viewport_notices` gives, stacked by one
// procedure: every frame, the busy frames drawn during a long step included,
// shows the notices whose cause holds at that moment.
enum class Notice_Look : uint8_t { Note, Plate };

struct Viewport_Notice {
    std::string text;  // a line break in it is kept; the placement wraps it further
    Notice_Look look = Notice_Look::Note;
    bool at_bottom = false;      // stacked up from the bottom of the room (the saved note)
    bool viewport_only = true;   // false: shown while another tab covers the viewport too
    // A timed note's clock in the application state (see App_State::
    // last_saved_time_ns), started by the first interface frame showing it.
    int64_t App_State::*shown_since = nullptr;
    // A note that only says what went as asked (a save, where an opened image
    // went): where the room is short it waits for a failure or a loss to go.
    bool passing = false;
};

// The room notices take: inside the viewport panel under its tab bar, below
// its top controls and above its progress badge (x0, y0, x1, y1), the
// orientation gizmo's corner (x, y, w, h; a width of 0: none) which they keep
// clear of, and whether the Viewport tab is the one shown.
struct Notice_Room {
    float area[4] = {};  // the panel under the tab bar: x, y, w, h
    float bounds[4] = {};
    float gizmo[4] = {};
    bool viewport_shown = false;
};

struct Placed_Notice {
    float rect[4] = {};               // x, y, w, h in window points
    std::vector<std::string> lines;   // empty: left out (no room)
    Notice_Look look = Notice_Look::Note;
    int64_t App_State::*shown_since = nullptr;  // the notice's, when its lines are shown
};

// Widest a notice grows on a large viewport, and the spacing the placement uses.
inline constexpr float NOTICE_MAX_WIDTH = 720, NOTICE_PAD_X = 10, NOTICE_PAD_Y = 6, NOTICE_LINE_GAP = 2,
                       NOTICE_GAP = 6;

// Places `notices` in `room`, one entry per notice: each wrapped to fit
// between the room's sides (at most NOTICE_MAX_WIDTH wide), beside the gizmo
// left of it; top notices centred between the sides and stacked down from the
// room's top in list order, bottom ones at its left side (over the progress
// badge's left edge) stacked up from its bottom. None overlaps another, the
// gizmo or leaves the room. Where the room is too short for all of them, the
// paths in them are shortened to "…/" and their file names first, then the
// passing notes are left out (the last first) until the others fit whole; a
// room too short even then shows the lines that fit of the first notices, the
// last one shown ending in an ellipsis, and leaves the rest out. No notice
// leaves the room.
std::vector<Placed_Notice> place_viewport_notices(ui::UI_Font* font, const Notice_Room& room,
                                                  std::span<const Viewport_Notice> notices);
// The notices whose cause holds at `now` (monotonic nanoseconds), in order.
std::vector<Viewport_Notice> app_viewport_notices(const App_State* app, int64_t now);
// The room over the panel that holds the Viewport tab, from the last laid-out
// frame; an empty room without that panel.
Notice_Room app_notice_room(const App_State* app);
// Builds this frame's notice boxes over the viewport (each takes the clicks
// that land on it) and the one layer that paints them.
void app_draw_viewport_notices(App_State* app, ui::UI_Context* ctx);
// Paints placed notices (and, with `dim`, darkens the room's panel under them
// first): the interface frame and the busy frames share it.
void paint_viewport_notices(ui::Painter* painter, const Notice_Room& room, std::span<const Placed_Notice> placed,
                            bool dim);
// Starts the clock of every timed note among `placed` (this frame's) that
// is shown and has none yet; called for each presented interface frame.
void app_note_notices_shown(App_State* app, std::span<const Placed_Notice> placed, int64_t now);
// Says over the viewport, for a while, what a load lost that only the log
// said before (textures decoded incomplete, node categories left out).
void app_note_loss(App_State* app, std::string text);
// Says over the viewport, for a while, why a scene or image the user asked
// for was not opened (the scene before it stays).
void app_show_scene_error(App_State* app, std::string_view text);
// Called each frame after the camera's input: the first drag over the
// viewport while a scene camera shows it (`moved`: the pointer moved this
// frame) makes the viewport say how to move the view.
void app_note_scene_camera_drag(App_State* app, const ui::UI_Context* ctx, bool moved);
// What that note says.
std::string scene_camera_drag_hint(const App_State* app);

// ---------------------------------------------------------------------------
// environment

struct Environment_Lighting_Settings {
    int32_t mode = 0;  // 0 Scene Default, 1 Environment Map, 2 Constant Color, 3 Procedural Sky
    bool keep_analytical_lights = false;
    float ambient_color[3] = {0.85f, 0.85f, 0.85f};
    float intensity = 1.0f;
    float exposure = 0.0f;
    float dome_rotation = 0.0f;  // degrees about the scene's up axis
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
    std::pmr::vector<Light> saved_lights;  // never the fallback lights
    std::pmr::vector<Infinite_Light> saved_infinite_lights;  // never the fallback surround or lights
    // The user chose a mode with its own light for a scene that brought
    // none: the fallback lights stay away (camera moves do not bring them
    // back) until Scene Default is chosen again.
    bool fallback_lights_withdrawn = false;
};

// The map the Environment Map mode starts with: the build bakes it from the
// program's own daylight sky into the build tree's examples folder.
inline constexpr std::string_view DEFAULT_ENVIRONMENT_MAP = "examples/assets/hdri/clear_sky.exr";

// The infinite lights the environment settings ask for (mode 1 needs
// `hdri_texture_index` to name a scene texture, else the constant colour),
// stood on the scene's `up` axis: the sun's elevation rises from the scene's
// ground, and a map's top is the scene's up. On a Z-up scene azimuth 0 and a
// map's middle look along +X (azimuth 90 along +Y); on a Y-up one along +Z
// (azimuth 90 along +X).
std::pmr::vector<Infinite_Light> environment_infinite_lights(const Environment_Lighting_Settings& env,
                                                             size_t texture_count,
                                                             std::pmr::memory_resource* allocator,
                                                             gpu_scene::Up_Axis up = gpu_scene::Up_Axis::Z);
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
