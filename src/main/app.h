#pragma once
// The application shell: the one application state, the options it starts
// from, the viewport camera, scene loading by path and kind, adoption and
// unloading, the frame driver and the viewport image output.
//
// Everything here runs on the main thread, except `lmk_package_read`: a
// live-link reload runs it on a reader thread of its own while the frames go
// on (live_link.cpp; the main thread joins the reader before it touches the
// read), and a load runs it in a busy step. It touches nothing of the running
// program: the package's files, the records it fills and the allocator it is
// given (the tracking allocator, which is locked). Exactly one `App_State`
// exists per run; `g_app_state` points to it from the moment the options are
// parsed.
//
// Sections:
//   options        App_Options, _parse_cli_and_env_settings
//   state          App_State, Frame_Stats, Viewport_Mode
//   camera         Viewport_Camera and its four procedures, motion
//   scenes         loading by path and kind, adoption, unloading
//   frame          render_frame and its pieces that tests reach
//   interface      interface set-up, dock layout, the dock tabs and menu bar
//   output         app_save_viewport_png / _exr
//   program        test::main

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/busy.h"
#include "common/memory.h"
#include "ir_scene/cpu/lmk/importer.h"
#include "ir_scene/cpu/lmk/watcher.h"
#include "ir_scene/gpu/framing.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "ir_scene/gpu/scene_rays.h"
#include "ir_scene/gpu/types.h"
#include "ir_scene/lmk_to_gpu.h"
#include "ir_scene/load_memory.h"
#include "platform/platform.h"
#include "renderer/renderer.h"
#include "renderer/scene.h"
#include "renderer/types.h"
#include "rhi/rhi.h"
#include "rhi/swapchain.h"
#include "renderer/material_ir/scene_attributes.h"
#include "ui/core.h"
#include "ui/dock.h"
#include "ui/render.h"
#include "ui/nodes/ui_types.h"
#include "main/materials.h"
#include "main/shell.h"

namespace test {

// ---------------------------------------------------------------------------
// options

enum class Viewport_Mode : int32_t { Fill_Panel = 0, Fit_16_9 = 1, Fixed_720p = 2 };

struct App_Options {
    int32_t frame_limit = 0;  // <= 0: no limit
    int32_t target_spp = 0;   // <= 0: no target
    float window_width = 1280.0f;
    float window_height = 720.0f;
    uint32_t viewport_width = 0;  // 0: follows its panel
    uint32_t viewport_height = 0;
    Viewport_Mode viewport_mode = Viewport_Mode::Fill_Panel;
    bool split_node_editor = false;
    Debug_View_Mode debug_render = Debug_View_Mode::Shaded;
    bool capture_viewport = false;
    bool benchmark = false;
    bool log_fps = false;
    std::pmr::string scene_path;   // owned copy
    // The scene path came from LUMAREK_SCENE, not from the command line.
    bool scene_path_from_environment = false;
    std::pmr::string output_path;  // owned copy
    // The frame and sample variables set to a value that could not be used
    // (`LUMAREK_SPP="0"`, named as the warning names them), which left their
    // default: the message of a run that nothing would end names them.
    std::pmr::string unusable_counts;
};

// Looks a variable up: (found, value). The value may live in `scratch`.
struct Env_Value {
    bool found = false;
    std::string_view value;
};
using Env_Lookup_Proc = Env_Value (*)(std::string_view name, std::pmr::memory_resource* scratch, void* user_data);

// The process environment.
Env_Value process_env_lookup(std::string_view name, std::pmr::memory_resource* scratch, void* user_data);

// Integer reading of the frame and sample options: optional sign, optional
// base prefix (0b 0o 0d 0z 0x followed by at least one more character),
// digits of the base with underscores skipped; stops at the first other
// character. `consumed` tells whether every character was read and at least
// one digit seen.
struct Parsed_Int {
    int64_t value = 0;
    bool consumed = false;
};
Parsed_Int parse_option_int(std::string_view text, bool allow_minus = true);

// ---------------------------------------------------------------------------
// camera

enum class Viewport_Camera_Mode : int64_t { Orbit = 0, FPS = 1 };

struct Viewport_Camera {
    Viewport_Camera_Mode mode = Viewport_Camera_Mode::Orbit;
    gpu_scene::Camera camera;
    float orbit_target[3] = {};
    float orbit_distance = 0;
    float orbit_yaw = 0;
    float orbit_pitch = 0;
    float fps_position[3] = {};
    float fps_yaw = 0;
    float fps_pitch = 0;
    float fps_speed = 0;
    float home_target[3] = {};
    float home_distance = 0;
    float home_yaw = 0, home_pitch = 0;
    float home_fps_position[3] = {};
    float home_fps_yaw = 0, home_fps_pitch = 0;
    // The scene's up axis. Yaw turns about it and pitch rises towards it; the
    // fly keys' up and down move along it. The poses below are written for a
    // Z-up world and turned into a Y-up one the same way as a Y-up stage
    // relates to a Z-up one: (x, y, z) -> (x, z, -y).
    gpu_scene::Up_Axis up = gpu_scene::Up_Axis::Z;
    // The scene's size (its largest side; 0 unknown). The fly speed starts
    // from it, and it bounds what the wheel makes of the speed and the orbit
    // distance, so a tabletop piece and a stage in centimetres move alike.
    float scene_size = 0;
};

// The free camera taken from `camera`: it orbits about the point
// `aim_distance` ahead of it (what it looks at, view_aim_distance; 0: its
// focus distance, else the origin's depth, else 10) and flies at the pace of
// a scene of `scene_size` (0 unknown: of its orbit distance).
Viewport_Camera viewport_camera_init_from_camera(const gpu_scene::Camera* camera,
                                                 gpu_scene::Up_Axis up = gpu_scene::Up_Axis::Z,
                                                 float aim_distance = 0, float scene_size = 0);
// The fly speed for an orbit distance `distance` in a scene of `scene_size`
// (0 unknown): a second of flight crosses half the distance, no less than a
// twentieth of the scene and no more than half of it.
float viewport_camera_fly_speed(float distance, float scene_size);
// How far ahead of `camera` the point lies that the free camera taken from
// it turns about (about the scene's `up` axis): the middle, along its view
// axis, of the thing the axis meets (the point met, on a thing much larger
// than the view there); no farther than keeps the eye, after half a turn,
// inside the scene's box `box` when it stood inside it, and on this side of
// a large thing's surface met. Where the axis meets nothing, the middle of
// the depths the scene's box takes in front of it; 0 when the scene lies
// wholly behind it (or it has no direction). `rays`: the scene's ray query
// (null walks every instance).
float view_aim_distance(const gpu_scene::Scene& scene, const gpu_scene::Framing_Box& box,
                        const gpu_scene::Camera& camera, const gpu_scene::Scene_Rays* rays = nullptr,
                        gpu_scene::Up_Axis up = gpu_scene::Up_Axis::Z);
struct App_State;
// The free camera taken from `camera` in the app's scene: it orbits what the
// camera looks at and flies at the scene's pace.
Viewport_Camera app_viewport_camera_from(App_State* app, const gpu_scene::Camera& camera);
// Once the scene's ray query is built (or at once with `now`, by the walk
// over every triangle): aims the free camera made before it again, when it
// has not moved since.
void app_viewport_aim_when_ready(App_State* app, bool now);
// The built-in pose (Orbit), written into the GPU camera.
Viewport_Camera viewport_camera_builtin_pose(gpu_scene::Up_Axis up = gpu_scene::Up_Axis::Z);
// The view of a scene with no object in it (Orbit): from above, onto the
// ground grid around the origin, so its lines and axes show.
Viewport_Camera viewport_camera_ground_pose(gpu_scene::Up_Axis up = gpu_scene::Up_Axis::Z);
// The world direction of yaw and pitch about the camera's up axis (unit length).
maths::Vec3 viewport_camera_direction(const Viewport_Camera* cam, float yaw, float pitch);
void viewport_camera_update_gpu_transform(Viewport_Camera* cam);
void viewport_camera_set_mode(Viewport_Camera* cam, Viewport_Camera_Mode mode);
void viewport_camera_reset(Viewport_Camera* cam);

// One frame of input for the camera.
struct Camera_Input {
    float dt = 0;
    float dx = 0, dy = 0;  // mouse delta in points, y down
    uint8_t buttons = 0;   // bit 0 left, 1 right, 2 middle
    bool click_dragged = false;
    float scroll_x = 0, scroll_y = 0;
    bool trackpad = false;
    float pinch = 0;
    // Held movement keys.
    bool forward = false, back = false, left = false, right = false, up = false, down = false;
    bool shift = false;
};
// Applies the frame's motion; true when the view changed (the caller resets
// the accumulation).
bool viewport_camera_apply_input(Viewport_Camera* cam, const Camera_Input& in);

// ---------------------------------------------------------------------------
// state

struct Frame_Stats {
    float fps = 0;
    int64_t sample_start_time = 0;
    bool sample_timing_pending = false;
    float ms_per_sample = 0;
    int32_t window_samples = 0;
    int64_t window_start = 0;
    float samples_per_second = 0;
    int64_t progress_log_time = 0;  // last "Render progress" line
};

// How a scene reaches the device: the renderer's scene upload and release.
// Without them adoption takes the upload-failure road.
struct Scene_Upload_Procs {
    renderer::Render_Error (*upload)(renderer::Renderer* renderer, rhi::Queue* queue, gpu_scene::Scene* scene,
                                     std::pmr::memory_resource* allocator,
                                     const material_ir::Scene_Attribute_Registry* registry,
                                     renderer::Scene_GPU* out) = nullptr;
    void (*destroy)(renderer::Scene_GPU* scene_gpu, std::pmr::memory_resource* allocator) = nullptr;
};

enum class Scene_Road;

// A scene asked for while a final render ran (dropped, opened, a new empty
// one): it opens when the render ends, so that the saved image shows one
// scene. A later request takes the place of an earlier one.
struct Waiting_Scene {
    bool waiting = false;
    bool empty = false;  // a new empty scene
    std::string path;
    Scene_Road road{};
};

// A scene package read and converted but not adopted yet: the part of a
// package load that touches nothing of the running program, so that it may
// run on any thread (a load reads it in a busy step, a live-link reload
// beside the frames).
// A scene made ready beside the frames, on a thread of its own, while the
// running one keeps sampling: the renderer built for it (kernels specialised,
// materials compiled) and its data on the device (meshes, acceleration
// structures, textures). Adoption swaps it in within one frame.
struct Prepared_Scene {
    // The queue of its own its device work went to (the upload neither waits
    // behind the running scene's samples nor holds them up).
    rhi::Queue queue;
    renderer::Renderer renderer;
    renderer::Scene_GPU scene_gpu;
    material_ir::Scene_Attribute_Registry attribute_registry;
    bool registry_made = false;
    bool ready = false;          // made whole; else `why` says why not
    bool out_of_memory = false;  // ... memory ran out on the way
    std::string why;
};

// What a preparation takes from the running program when it starts: it reads
// nothing of the program's state afterwards.
struct Scene_Preparation {
    rhi::Device* device = nullptr;
    Scene_Upload_Procs upload;
    renderer::Render_Settings settings;
    std::pmr::memory_resource* allocator = nullptr;
    // The running scene's embedded images on the device, for the prepared
    // scene to show from the same pixels where it holds the same ones.
    const renderer::Texture_Lender* lender = nullptr;
};

// A scene that was swapped out, released on a thread of its own once the
// work the queues hold for it has finished.
struct Retired_Scene {
    rhi::Queue queue;  // a prepared scene's own queue, released after its data
    renderer::Renderer renderer;
    std::optional<renderer::Scene_GPU> scene_gpu;
    std::optional<gpu_scene::Scene> scene;
    std::optional<material_ir::Scene_Attribute_Registry> attribute_registry;
    std::thread releaser;
    std::atomic<bool> done{false};
};

struct Lmk_Package_Read {
    std::string path, folder;
    // The files' stamps, taken before they were read.
    lmk::Package_Watcher watcher;
    lmk::Lmk_Scene package;  // geometry buffers stripped once converted
    gpu_scene::Scene scene;
    ir_scene::Prototype_Mesh_Map map;
    lmk::CustomImporterError error = lmk::CustomImporterError::None;
    bool converted = false;
    bool out_of_memory = false;  // the read was refused as a whole for want of memory
    ir_scene::Memory_Refusal refusal;  // ... for this file, which could not make this
    std::string why;  // the reason of a failed read
    // A reload's last good slices (null for an opening): a declared slice
    // the read cannot take whole is taken from here (`kept_slices`, with
    // the reasons in `kept_why`) instead of going missing.
    lmk::Lmk_Scene* kept = nullptr;
    uint32_t kept_slices = 0;
    lmk::Slice_Error kept_why[lmk::WATCH_FILE_COUNT] = {};
    // The scene made ready beside the frames, when it was (a reload's).
    Prepared_Scene* prepared = nullptr;
    explicit Lmk_Package_Read(std::pmr::memory_resource* allocator) : map(allocator) {}
};
// A full reload of the live-link package after its manifest changed: the
// package is read on a thread of its own while the frames go on, and the
// scene it gives is adopted between two samples (live_link.cpp).
// A rewritten manifest whose geometry did not change is not read whole: the
// reader reads only the slices whose files changed since the link took them
// (`in_place`), and they go into the running scene as slices do.
// A new embedded image of a slice read beside the frames, decoded and on the
// device there: taken in (renderer::scene_gpu_append_loaded_texture) when the
// slice goes in, instead of being decoded on the main thread then.
struct Live_Link_Image {
    common::Shared_Bytes data;
    uint32_t color = 0;
    renderer::Loaded_Texture loaded;
};
void app_release_live_link_images(std::vector<Live_Link_Image>* images);

struct Live_Link_Reload {
    std::thread reader;
    std::atomic<bool> done{false};  // the reader has finished `read`
    bool joined = false;            // ... and was joined: `read` is the main thread's
    lmk::Lmk_Scene kept;            // the last good slices when the reload started
    Lmk_Package_Read read;
    lmk::Package_Watcher before;    // the link's watcher when the reload started
    lmk::Package_Watcher now;       // the package as the reader found it
    bool in_place = false;
    lmk::Lmk_Scene slices;          // in place: the changed slices read
    uint32_t slices_read = 0;       // ... their CHANGE_* bits
    // A read of the slices a poll found changed, the manifest unchanged
    // (`poll`): they go in as the poll would have taken them, the ones that
    // could not be read whole rejected with their reasons (`why`).
    bool slices_only = false;
    // The scene's embedded images when the read started: a read image with
    // the same bytes takes their block as the slice is parsed (on the
    // reader's thread: no copy of it is made, and the frame that takes the
    // slice in finds it shared).
    std::vector<common::Shared_Bytes> images;
    lmk::Watch_Poll poll;
    lmk::Slice_Error why[lmk::WATCH_FILE_COUNT] = {};
    // A package read whole is made ready on the reader's thread after the
    // read (`prepared`, from `preparation`), unless a newer version came
    // meanwhile (`cancel`: it stops at its next step).
    Scene_Preparation preparation;
    std::unique_ptr<Prepared_Scene> prepared;
    std::atomic<bool> cancel{false};
    // The running scene's images lent to the preparation (its records of
    // their heaps go with the reload).
    renderer::Texture_Lender lender;
    // The changed slices' new embedded images, loaded by the reader.
    std::vector<Live_Link_Image> images_loaded;
    explicit Live_Link_Reload(std::pmr::memory_resource* allocator) : read(allocator) {}
    ~Live_Link_Reload() {
        renderer::texture_lender_destroy(&lender);
        app_release_live_link_images(&images_loaded);
    }
    Live_Link_Reload(const Live_Link_Reload&) = delete;
    Live_Link_Reload& operator=(const Live_Link_Reload&) = delete;
};

struct App_State {
    platform::Platform platform;
    platform::Window window{};
    bool window_created = false;
    rhi::Device device;
    bool device_created = false;
    rhi::Queue ui_queue;
    rhi::Queue render_queue;
    rhi::Swapchain swapchain;
    // The interface: context, its GPU side and the dock tree.
    ui::UI_Context ui;
    bool ui_ready = false;
    ui::UI_Render_Context ui_render;
    bool ui_render_ready = false;
    ui::Dock_State dock_space;
    ui::UI_Theme_Preset theme_preset = ui::UI_Theme_Preset::Lumarek_Amber_Charcoal;
    renderer::Renderer renderer;
    renderer::Render_Target viewport_target;
    // What the viewport canvas shows: a copy of the target's image taken only
    // between samples, so the interface never reads an image a sample is
    // still writing, and after a resize the previous image (scaled) stays up
    // until the resized target has its first sample.
    rhi::Texture_Heap viewport_display_heap;
    rhi::_Texture viewport_display;
    // The shown image stretched over the canvas, a texel to a point, where
    // the render size differs from the canvas's (a fixed render size): made
    // once per published image (or canvas size), so that a frame redrawing
    // the canvas writes texels as they are instead of sampling the image
    // again at every point. `viewport_stretched_from`: the canvas size it was
    // made for (0 x 0: none).
    rhi::Texture_Heap viewport_stretched_heap;
    rhi::_Texture viewport_stretched;
    uint32_t viewport_stretched_from[2] = {};
    // Bindless index 0 means "no texture" to the interface (texture
    // catalogue, gallery thumbnails, image boxes): this 1 x 1 texture holds
    // that slot for the whole run, so a scene texture never gets it when the
    // device hands a freed slot 0 out again.
    rhi::Texture_Heap slot_zero_heap;
    rhi::_Texture slot_zero;
    // Work that writes the target's image was submitted since the last copy.
    bool viewport_image_pending = false;
    // The shown image holds a sample of the scene loaded now: false from the
    // unloading of a scene until its successor's first sample is shown, so
    // the old image never stands beside the new scene's values.
    bool viewport_image_current = false;
    renderer::Scene_GPU scene_gpu;
    renderer::Render_Settings render_settings;
    renderer::Render_Settings last_render_settings;
    gpu_scene::Camera last_camera;
    bool last_camera_valid = false;
    // The camera the scene's fallback lights stand for (while it has them).
    gpu_scene::Camera fallback_lights_camera;
    // What the fallback lights' probe rays run against, built for the scene
    // when first needed; reset when its geometry changes.
    gpu_scene::Fallback_Probe fallback_probe;
    rhi::Cmd_Pool compute_cmd_pool;
    gpu_scene::Scene scene;
    // The ray query over the scene (picking, the free camera's pivot), built
    // on a worker once the scene is adopted; reset before its meshes,
    // instances or curves change or go. (After `scene`: it goes first.)
    gpu_scene::Scene_Rays_Worker scene_rays;
    // The free camera was made before the query was built: it turns about a
    // point found without it until the query is there (its view is the same
    // either way), and is aimed again then, unless it has moved.
    bool viewport_aim_pending = false;
    bool scene_loaded = false;
    bool scene_gpu_loaded = false;
    // The mesh attributes the scene's materials request; owned when valid.
    material_ir::Scene_Attribute_Registry attribute_registry;
    bool attribute_registry_valid = false;
    int32_t selected_instance = -1;
    int32_t selected_submesh = -1;
    int32_t editor_material_index = 0;
    int32_t editor_instance_index = 0;
    int32_t editor_submesh_index = -1;
    // One node-editor view and the last compiled lobe signature per scene
    // material, at the material's index.
    std::pmr::vector<ui_nodes::Graph_UI_Context> material_graph_uis;
    std::pmr::vector<uint32_t> material_lobe_signatures;
    // The material whose graph the tab last framed in its canvas (-1: none).
    int32_t editor_framed_material = -1;
    // What the renderer could not recompile (it keeps the last good program);
    // empty when the last compile succeeded. Shown in the menu bar.
    std::string material_compile_message;
    // Materials whose values were edited while a sample was in flight; their
    // uniform blocks are written once no sample reads them.
    std::vector<int32_t> pending_value_edits;
    // The scene package kept for the live link, and the watcher that follows
    // its files.
    bool live_link_active = false;
    std::pmr::string live_link_package_path;
    lmk::Lmk_Scene live_link_scene;
    // New embedded images of the slices read, already on the device (see
    // Live_Link_Image); what the materials step does not take is released.
    std::vector<Live_Link_Image> live_link_images;
    // A structural change of the exporter's materials compiling beside the
    // frames (null: none): put in between two samples once compiled, the old
    // programs rendering meanwhile. `_materials`: those it recompiles;
    // `_count`: the materials the package had.
    renderer::Material_Compile* live_link_compile = nullptr;
    std::vector<int32_t> live_link_compile_materials;
    size_t live_link_compile_count = 0;
    ir_scene::Prototype_Mesh_Map live_link_prototype_meshes;
    lmk::Package_Watcher live_link_watcher;
    // Why each watched file's last version could not be read (None: it was,
    // or nothing failed), and the menu bar's line made from them.
    lmk::Slice_Error live_link_slice_errors[lmk::WATCH_FILE_COUNT] = {};
    std::string live_link_message;
    // Files read in that the running scene has not taken yet (CHANGE_* bits):
    // slices reach it between two samples, each in the newest version read;
    // everything waits while a final render runs. The manifest's bit stands
    // for a version no reload has begun to read.
    uint32_t live_link_waiting = 0;
    // The reload under way (null: none).
    std::unique_ptr<Live_Link_Reload> live_link_reload;
    // Scenes swapped out, being released beside the frames.
    std::vector<std::unique_ptr<Retired_Scene>> retired_scenes;
    Viewport_Camera viewport_camera;
    // The cameras the scene's file has (the program-made framing camera of a
    // file without one is not among them: such a scene is seen through the
    // viewport camera).
    std::span<gpu_scene::Camera> scene_cameras;
    bool free_camera = true;
    // The world box of the scene's objects, made once when it is adopted:
    // F with nothing selected frames it; the free camera's pace follows its
    // size.
    gpu_scene::Framing_Box scene_box;
    int32_t active_scene_camera = 0;
    // The distance the scene camera the viewport looks through aims at, found
    // once per camera and pose (a pick along its middle ray): the ground
    // grid's spacing follows it.
    struct Scene_Camera_Aim {
        const gpu_scene::Camera* camera = nullptr;
        maths::Mat4 transform = {};
        float focus_distance = 0;
        float distance = 0;
    } scene_camera_aim;
    int64_t last_frame_time = 0;
    Viewport_Mode viewport_mode = Viewport_Mode::Fill_Panel;
    float viewport_size[2] = {1280, 720};
    bool in_render_frame = false;
    float last_mouse_position[2] = {};
    bool camera_interacting = false;
    // The viewport canvas of this frame's interface (-1: not drawn) and its
    // laid-out rectangle (x, y, w, h; zero when there is none).
    int32_t viewport_canvas_box = -1;
    float viewport_canvas_rect[4] = {};
    // Pointer over the panels this frame (under their tab bars).
    bool mouse_over_viewport = false;
    bool mouse_over_node_editor = false;
    // A left press in the viewport that may become a pick.
    bool click_pending = false;
    float click_position[2] = {};
    bool click_dragged = false;
    bool click_additive = false;
    ui::UI_Cursor_Kind applied_cursor = ui::UI_Cursor_Kind::Arrow;
    renderer::Settings_Change pending_changes = 0;
    int64_t fps_window_start = 0;
    int32_t fps_window_frames = 0;
    Frame_Stats frame_stats;
    // The timed notes over the viewport below (the saved note, a scene that
    // did not open, where an opened image went, refused textures, losses)
    // each keep the time (monotonic nanoseconds) of the first interface frame
    // that showed them, 0 while none has yet: their time on screen counts
    // from there, so a note made while a long start-up step holds the window
    // (the first compile with an empty shader cache) is still read in full.
    std::pmr::string last_saved_path;
    int64_t last_saved_time_ns = 0;
    // The last scene that failed to load and why, shown over the viewport for
    // a while; the scene before it stays loaded.
    std::pmr::string scene_error;
    int64_t scene_error_time_ns = 0;
    // The last scene read that was refused for want of memory (its `file`
    // empty when it was not): the window says it as `scene_error`; a run
    // without a window ends on it, with EXIT_OUT_OF_MEMORY.
    ir_scene::Memory_Refusal scene_refused_for_memory;
    // Where something the user opened went (an image placed as a texture
    // node), shown over the viewport for a while, one line a line.
    std::vector<std::string> viewport_notice;
    int64_t viewport_notice_time_ns = 0;
    // Why nothing could be compiled at start, the kernels or the materials
    // (the compiler's own reason): the viewport says so for as long as it
    // holds (until a scene adopts); empty otherwise.
    std::string kernel_error;
    // The size of the viewport's render target the device last refused (0 x 0
    // while a target stands), whether for want of memory, and when: while
    // none stands nothing is rendered, and the viewport says why
    // (`app_viewport_target_problem`); a frame asks for it again once a
    // second, or at once for another size.
    uint32_t viewport_target_refused[2] = {0, 0};
    bool viewport_target_refused_for_memory = false;
    int64_t viewport_target_refused_ns = 0;
    // A viewport sample of this size ran out of memory: the scene and its
    // edits stay, and no sample is asked for until the image is started
    // again (the view, a setting, a material, the viewport's size or another
    // scene: `app_reset_viewport_accumulation`); meanwhile the viewport says
    // why (`app_samples_held_problem`), with the size refused. A run
    // without a window, which nobody can act in, ends there.
    bool samples_held_for_memory = false;
    uint32_t samples_held_size[2] = {0, 0};
    // Why the last scene adoption failed (said where no scene is on the
    // device, as when no image can be written).
    std::string scene_gpu_missing;
    // What the scene just opened lost to textures that could not be loaded
    // (how many, and the first with why), shown over the viewport for a while.
    std::pmr::string texture_notice;
    int64_t texture_notice_time_ns = 0;
    // What the last load lost that the log names (textures decoded
    // incomplete, MaterialX node categories left out), one notice each, shown
    // over the viewport for a while.
    std::vector<std::string> loss_notices;
    int64_t loss_notice_time_ns = 0;
    // A drag over the viewport while a scene camera shows it moves nothing:
    // the first one of the run says, for a while or until the view leaves
    // the scene cameras, how to move the view (`drag_hint_due`); never again.
    bool drag_hint_given = false, drag_hint_due = false;
    int64_t drag_hint_time_ns = 0;
    // The last folder File > Open Simple.lmk looks in for the bundled scene,
    // after the working folder and the program's: empty for the source
    // tree's resources folder the build recorded.
    std::string bundled_resources_folder;
    // The viewport's own overlays as last laid out (zero while the Viewport
    // tab is not drawn): the notices keep clear of them, clicks on them do
    // not pick.
    Viewport_Overlays viewport_overlays;
    // This frame's notices as placed, and where their painting went in the
    // frame's primitives (`notice_prims_at` < 0: not painted this frame).
    std::vector<Placed_Notice> placed_notices;
    Notice_Room notice_room;
    int64_t notice_prims_at = -1;
    uint32_t notice_prims_count = 0;
    App_Options options;
    // The allocator scenes and live-link state live in.
    std::pmr::memory_resource* allocator = nullptr;
    // Why a run that asked for a target sample count stopped early: the loop
    // could make no more progress (no scene on the device, no target).
    bool stalled = false;
    Scene_Upload_Procs scene_upload;
    // The interactive road (shortcuts, dialogs, tabs, environment).
    bool environment_initialized = false;
    Environment_Lighting_Settings environment;
    Modal_Render_State modal_render;
    Waiting_Scene waiting_scene;
    bool settings_dialog_open = false;
    // The Escape chain used this frame's Escape (closing Settings,
    // cancelling a final render): the dialogs do not see it again.
    bool escape_taken = false;
    // Material edits made since the scene was adopted (nothing else keeps
    // them): an Escape that would quit asks first, in the quit prompt.
    bool materials_edited = false;
    bool quit_prompt_open = false;
    // The file dialog running beside the frames (one at a time).
    File_Dialog_State file_dialog;
    // Frames drawn while a long step runs (busy_frames.cpp): the last drawn
    // interface frame's primitives without its notices, which they show again
    // with the notices of the moment (the step's plate first) painted in at
    // `last_frame_notices_at`, and the presentation clock both kinds of frame
    // keep.
    std::vector<ui::UI_Prim_GPU> last_frame_prims;
    size_t last_frame_notices_at = 0;
    int64_t last_present_ns = 0;
    int64_t max_present_gap_ns = 0;  // the longest time between two presented frames (reset by its readers)
    uint64_t busy_frames = 0;
    int64_t last_busy_frame_ns = 0;
};

extern App_State* g_app_state;

// Monotonic clock in nanoseconds.
int64_t monotonic_ns();

// The camera the viewport renders through this frame.
const gpu_scene::Camera* app_active_camera(const App_State* app);
// Sample count 0, no new sample, an in-flight sample discarded.
void app_reset_viewport_accumulation(App_State* app);
// Frees the image the viewport canvas shows (at shutdown).
void app_destroy_viewport_display(App_State* app);
// Writes the start-up render settings.
renderer::Render_Settings default_render_settings(const App_Options& options);

// ---------------------------------------------------------------------------
// busy frames

// Installs the interface thread's busy hook (common/busy.h): while a long step
// runs, the window keeps being drawn (about 20 frames a second) with the last
// interface frame under a plate that names the step, its progress and its
// time. Input that arrives meanwhile stays queued in the event ring and is
// handled by the frames after the step.
void app_install_busy_frames(App_State* app);
void app_remove_busy_frames(App_State* app);
// Keeps the primitives of the frame just drawn, and books its presentation.
void app_note_presented_frame(App_State* app);
// The plate's text for a step ("Compiling kernels… 3 s", "Uploading textures 12/40").
std::string busy_step_text(const common::Busy_Status& status);

// ---------------------------------------------------------------------------
// scenes

// How a path reached the loader; messages name it in these words.
enum class Scene_Road { Dropped, Command_Line, Environment, Open_Dialog };

// Loads whatever the path names: a folder holding a scene, a USD layer, a
// MaterialX document, a scene package, or an image, which becomes a texture
// of the current scene (with an image-texture node placed in the material
// the node editor shows). Without a scene an image starts the empty scene
// first, with its default material, as the program does without a scene. An
// image that does not decode changes nothing; the reason is logged and shown.
// While a final render runs nothing is read: the path waits for the render's
// end (`App_State::waiting_scene`) and false is returned; so does a new empty
// scene.
bool app_load_scene_from_path(App_State* app, std::string_view path, std::pmr::memory_resource* allocator,
                              Scene_Road road = Scene_Road::Dropped);
// Why an image file cannot become a texture: "" when it decodes, else the
// reason in a user's words (unreadable, empty, not a format this program
// decodes, damaged header or pixel data).
std::string image_file_problem(std::string_view path, bool decode_pixels = false);
bool app_load_usd_scene(App_State* app, std::string_view path, std::pmr::memory_resource* allocator);
bool app_load_lmk_scene(App_State* app, std::string_view path, std::pmr::memory_resource* allocator);
bool app_load_materialx_scene(App_State* app, std::string_view path, std::pmr::memory_resource* allocator);

// An embedded image equal to one of `known` (a running scene's) shares its
// block as the materials slice is read.
void lmk_package_read(Lmk_Package_Read* out, std::string_view path, std::string_view folder,
                      std::pmr::memory_resource* allocator, std::span<const common::Shared_Bytes> known = {});
// Frees what a read holds (what adoption took is gone already).
void lmk_package_read_free(Lmk_Package_Read* read, std::pmr::memory_resource* allocator);
// Adopts a read package as `app_load_lmk_scene` loads one, in the same log
// scope and with the same messages: the live link follows its folder. The
// read is freed whatever the result.
bool app_load_lmk_package_read(App_State* app, Lmk_Package_Read* read, std::pmr::memory_resource* allocator);
bool app_load_empty_scene(App_State* app, std::pmr::memory_resource* allocator);
// Why the viewport has no render target, in a user's words ("Out of
// memory: ..."); empty while one stands or none was asked for.
std::string app_viewport_target_problem(const App_State* app);
// What the viewport says while its samples are held for want of memory, with
// what the user can do; empty otherwise.
std::string app_samples_held_problem(const App_State* app);
// Takes ownership of `scene` whatever the result. A scene that cannot be
// adopted leaves none; `why` (when given) receives the reason in a user's
// words ("out of memory: ..." where memory was the cause).
// With `prepared` made ready for `scene`, its renderer and uploaded scene are
// taken as they are, and the running scene is released on a thread of its
// own (`app_join_retired_scenes`).
bool app_load_scene_from_gpu_scene(App_State* app, gpu_scene::Scene* scene, bool fps_camera,
                                   std::pmr::memory_resource* allocator, std::string* why = nullptr,
                                   Prepared_Scene* prepared = nullptr);
// On any thread: makes `scene` ready to be swapped in (`out->ready`), or says
// why it cannot be (`out->why`, nothing of it left made). Empty material
// graphs get the default surface, as adoption gives them. Stops early, with
// nothing made, once `cancel` is set.
void app_prepare_scene(const Scene_Preparation& in, gpu_scene::Scene* scene, const std::atomic<bool>& cancel,
                       Prepared_Scene* out);
// Releases what a preparation made (any thread; none of it was used).
void app_release_prepared_scene(Prepared_Scene* p, const Scene_Upload_Procs& upload,
                                std::pmr::memory_resource* allocator);
// Releases a prepared scene and its scene record on a thread of its own,
// as a swapped-out scene is.
void app_retire_prepared_scene(App_State* app, std::unique_ptr<Prepared_Scene> p, gpu_scene::Scene* scene);
// Joins the threads releasing swapped-out scenes: those that have ended, or
// (`all`) every one, waiting for it.
void app_join_retired_scenes(App_State* app, bool all);
void app_unload_scene(App_State* app, std::pmr::memory_resource* allocator);
// A scene shown with fallback lights has them placed for `camera`, the one
// its image is seen through, when they stand for another; the image starts
// again. Call it when no sample runs.
void app_place_fallback_lights(App_State* app, const gpu_scene::Camera& camera);
// Opens the scene that waited for a final render, once none runs (the frame
// calls it).
void app_open_waiting_scene(App_State* app);

// The kind a path is dispatched as, from its (lower-cased) extension.
enum class Scene_Path_Kind { Unsupported, USD, MaterialX, Lmk, Image };
Scene_Path_Kind scene_path_kind(std::string_view trimmed_path);

// ---------------------------------------------------------------------------
// frame

// dt in seconds for a frame at `now` after `last` (0: first frame).
float frame_dt(int64_t last, int64_t now);

struct Viewport_Size_Request {
    float shown[2] = {};        // viewport_size
    uint32_t target[2] = {};    // requested target size
};
// The target size for a panel of w x h points (after the tab bar) in `mode`,
// with the fixed option dimensions applied. `current` answers an unknown mode.
Viewport_Size_Request viewport_size_request(float w, float h, int32_t mode, uint32_t option_width,
                                            uint32_t option_height, const uint32_t current[2]);

// Press and release tracking of the viewport pick: a press becomes a drag once
// the pointer leaves a 3.5-point circle.
bool click_exceeds_drag_distance(const float press[2], const float now[2]);

// Step of the viewport click after this frame's interface input (and the
// hover test in `app->mouse_over_viewport`): a left press over the viewport
// arms a pick, moving beyond the drag distance cancels it, the release asks
// for it at the press position (additive with Shift at the press or now).
struct Viewport_Pick {
    bool pick = false;
    bool additive = false;
    float position[2] = {};
};
Viewport_Pick viewport_click_step(App_State* app, const ui::UI_Context* ctx);

void render_frame(App_State* app);

// ---------------------------------------------------------------------------
// interface

// The leaf ids of the default layouts.
inline constexpr uint64_t DOCK_ROOT_ID = 4096;
// The start-up layout: "Viewport" and "Shader Node Editor" beside "Render
// Settings" (0.74 of the width); with `split_node_editor` the node editor
// goes below the viewport.
ui::Dock_Node* build_default_dock_layout(bool split_node_editor, std::pmr::memory_resource* allocator);
// The layout of a run without a device: one leaf, the node editor active.
ui::Dock_Node* build_interface_only_dock_layout(std::pmr::memory_resource* allocator);
// The leaf holding a tab titled exactly `title` (a split's first child is
// searched first), or null.
ui::Dock_Node* find_dock_node_by_tab(ui::Dock_Node* node, std::string_view title);
// The pointer is inside `leaf`'s content (below its tab bar) and `title` is
// the active tab.
bool mouse_over_dock_tab(const ui::UI_Context* ctx, const ui::Dock_Node* leaf, std::string_view title, float x,
                         float y);

// The context, its theme and clipboard hooks; the dock tree. `font_file`
// pins a font (tests); null asks the system.
void app_interface_init(App_State* app, ui::Dock_Node* layout, const char* font_file = nullptr);
// The dock tree and the context (which frees its widgets' text buffers).
void app_interface_deinit(App_State* app);
// Builds this frame's interface: the menu bar, the dock tabs and the
// dialogs, then reads the viewport canvas and the dock rectangles back.
void app_build_interface(App_State* app);
// Lays the interface out once for the view's size and sizes the viewport
// target from the laid-out "Viewport" panel (creating it when there is none),
// so the first sample is rendered at the size it is shown at.
void app_lay_out_viewport(App_State* app);

// Pieces of the interface frame, one per dock tab and bar (tabs.cpp).
void draw_menu_bar(App_State* app, ui::UI_Context* ctx);
void draw_viewport_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node* leaf);
void draw_node_editor_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node* leaf);
void draw_render_settings_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node* leaf);
void draw_dialogs(App_State* app, ui::UI_Context* ctx);
// A key press seen before it reaches the interface (the shortcut table).
void handle_key_down(App_State* app, const platform::Event_Key& key);

// ---------------------------------------------------------------------------
// output

bool app_save_viewport_png(App_State* app, std::string_view path);
bool app_save_viewport_exr(App_State* app, std::string_view path);
// Linear OpenEXR for a path ending in ".exr" (any case), the display PNG
// otherwise.
bool app_save_viewport_image(App_State* app, std::string_view path);
// Default output name for the wall-clock time `t` (UTC); `counter` > 0 appends
// "_%d" before the extension so that saves in one second do not overwrite.
std::string default_output_name(std::string_view prefix, std::string_view extension, int64_t unix_seconds,
                                int32_t counter);

// ---------------------------------------------------------------------------
// program

// Test seam of the run: `before_frame` is called once per main-loop
// iteration before the window events are pumped (`frame` counts from 0), so a
// test can queue window-system events and look at the state between frames;
// `first_scene` lets a test start on a scene built in memory.
struct Run_Hooks {
    void (*before_frame)(App_State* app, int32_t frame, void* user_data) = nullptr;
    // When set, adopts the first scene in place of the scene path.
    bool (*first_scene)(App_State* app, void* user_data) = nullptr;
    // Called as the run starts to write its output image.
    void (*before_output)(App_State* app, void* user_data) = nullptr;
    void* user_data = nullptr;
};

// The whole run; returns the process exit code (see README). `upload` is
// the scene upload the run uses.
int run(int argc, char** argv, const Scene_Upload_Procs& upload, const Run_Hooks* hooks = nullptr);
// The tracking allocator's report: one clean line, or the count, at most five
// entries (size, address, the first 64 bytes) and a truncation line.
void exit_report(const common::Tracking_Allocator* t, FILE* out);
// The program's entry: `run` with the renderer's own scene upload.
int main(int argc, char** argv);

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_OUTPUT_FAILED = 2;
inline constexpr int EXIT_NO_SCENE = 3;
inline constexpr int EXIT_NO_PROGRESS = 4;
// Nothing could be compiled at start: the kernels, or the interface's raster
// shaders (a compiler that cannot run, or no room for its files).
inline constexpr int EXIT_NO_KERNELS = 5;
// Memory ran out where no single piece of work could be refused for it (a
// texture that does not fit is refused alone and the run goes on), or a
// device object the run cannot do without could not be made: the reason is
// logged.
inline constexpr int EXIT_OUT_OF_MEMORY = 6;
// SIGTERM or SIGINT ends a run with 128 + the signal's number (143, 130):
// the main loop ends as when the window is closed (the output image is
// written), and a run that has not ended this many seconds after the signal
// is ended there.
inline constexpr unsigned END_SIGNAL_GRACE_S = 3;

// Installed by `run` for its duration: the handlers of SIGTERM and SIGINT,
// and the end of a run whose memory ran out (std::bad_alloc leaving a
// thread). Removing them restores what was there before.
void app_install_run_guards();
void app_remove_run_guards();
// The signal that asked the run to end, 0 while none did.
int app_end_signal();
// Writes the line of a run that ends for want of memory, "Out of memory:
// <what>, and the run ends (while <step>; <address space held>)", for a run
// that then ends with EXIT_OUT_OF_MEMORY on its own road; false, with nothing
// written, when the line was written already.
bool app_say_out_of_memory(const char* what);

// Names what the run is making while it lives ("loading the scene"), for the
// line that ends a run whose memory ran out; the name before it comes back
// when it ends. Main thread; the name is read from any thread.
struct Run_Step {
    explicit Run_Step(const char* what);
    ~Run_Step();
    Run_Step(const Run_Step&) = delete;
    Run_Step& operator=(const Run_Step&) = delete;
    const char* previous;
};
// What the run is making now; null before the run starts.
const char* app_run_step();

}  // namespace test
