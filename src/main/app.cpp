// The program: start-up in a fixed order, the main loop, shutdown in a fixed
// order and the tracking allocator's exit report.
//
// Exit codes: 0 a normal run; 2 a requested output image could not be
// written; 3 a run without a visible window could not load its scene (or
// closed it when a sample of it ran out of memory); 4 a
// run with a sample target could make no more progress, the viewport had no
// render target (the memory could not hold it; a window stays up saying so
// until it is closed), or a run without a visible window had nothing that
// would end it; 5 nothing could be compiled
// at start; 6 memory ran out where nothing could be refused alone, or a
// device object the run needs could not be made; 128 + the signal's number
// for a run ended by SIGTERM or SIGINT.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <thread>

#include "common/assert.h"
#include "common/file_problem.h"
#include "common/format.h"
#include "common/hash.h"
#include "common/memory.h"
#include "ir_scene/lmk_to_gpu.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "renderer/scene.h"
#include "rhi/acceleration_structure.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"

namespace test {

using logging::Category;

static void on_window_resize(int, int, void* user_data) {
    if (user_data) render_frame(static_cast<App_State*>(user_data));
}

static std::atomic<const char*> g_run_step{nullptr};

Run_Step::Run_Step(const char* what) : previous(g_run_step.exchange(what, std::memory_order_relaxed)) {}
Run_Step::~Run_Step() { g_run_step.store(previous, std::memory_order_relaxed); }
const char* app_run_step() { return g_run_step.load(std::memory_order_relaxed); }


// ---------------------------------------------------------------------------
// Exit report.

namespace {
struct Report {
    FILE* out = stderr;
    char buffer[1024];
    size_t used = 0;
    size_t count = 0;
    size_t shown = 0;
};

void _flush(Report* r) {
    std::fwrite(r->buffer, 1, r->used, r->out);
    r->used = 0;
}

void _put(Report* r, const char* text, size_t n) {
    while (n > 0) {
        if (r->used == sizeof r->buffer) _flush(r);
        size_t k = std::min(n, sizeof r->buffer - r->used);
        std::memcpy(r->buffer + r->used, text, k);
        r->used += k;
        text += k;
        n -= k;
    }
}

void _printf(Report* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _printf(Report* r, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) _put(r, line, std::min<size_t>(size_t(n), sizeof line - 1));
}

// One entry: size and at most the first 64 bytes as a quoted string.
void _report_entry(const void* address, size_t bytes, size_t, void* user) {
    auto* r = static_cast<Report*>(user);
    if (r->shown >= 5) return;
    r->shown++;
    _printf(r, "- %zu bytes @ %p: \"", bytes, address);
    const auto* p = static_cast<const unsigned char*>(address);
    for (size_t i = 0; i < std::min<size_t>(bytes, 64); ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') _printf(r, "\\%c", c);
        else if (c >= 32 && c < 127) _put(r, reinterpret_cast<const char*>(&c), 1);
        else _printf(r, "\\x%02x", c);
    }
    _put(r, "\"\n", 2);
}
}  // namespace

void exit_report(const common::Tracking_Allocator* t, FILE* out) {
    Report r;
    r.out = out;
    r.count = common::tracking_live_count(t);
    if (r.count == 0) {
        _printf(&r, "\n=== [Tracking Allocator] 0 memory leaks detected, clean exit ===\n");
    } else {
        _printf(&r, "\n=== [Tracking Allocator] %zu allocations not freed ===\n", r.count);
        common::tracking_for_each_live(t, _report_entry, &r);
        if (r.count > 5) _printf(&r, "... (truncated %d remaining allocations)\n", int(r.count - 5));
    }
    _flush(&r);
}

// ---------------------------------------------------------------------------
// Without a device: a fixed number of frames with the scene on the CPU only.

static void _interface_only_run(App_State* app, std::pmr::memory_resource* allocator) {
    const std::string_view path = app->options.scene_path;
    if (path.size() >= 4 && path.substr(path.size() - 4) == ".lmk") {
        // A package is a folder; a single file is checked as every scene
        // file is: a named pipe is refused at once, never waited on.
        common::File_Check check;
        if (const int fd = common::open_regular_file(path, &check); fd >= 0) ::close(fd);
        if (check.problem != common::File_Problem::None && check.problem != common::File_Problem::Folder) {
            logging::error(Category::Scene, "Scene path %s cannot be opened: %s", path,
                           common::file_check_words(check));
        } else {
            ir_scene::Lmk_Load_Result r = ir_scene::load_and_convert_lmk_file(path, allocator);
            if (r.ok) {
                app->scene = std::move(r.scene);
                app->scene_loaded = true;
            } else {
                gpu_scene::destroy_scene(&r.scene, allocator);
            }
        }
    }
    _sync_scene_material_graph_uis(app, allocator);
    if (app->scene.materials.empty()) _create_new_scene_material(app, allocator);
    app_interface_init(app, build_interface_only_dock_layout(allocator));
    app->ui.display_size[0] = app->options.window_width;
    app->ui.display_size[1] = app->options.window_height;
    for (int32_t i = 0; i < app->options.frame_limit; ++i) {
        app->ui.dt = 0.016f;
        ui::begin(&app->ui);
        ui::dockspace(&app->ui, &app->dock_space);
        ui::end(&app->ui);
        if (app->dock_space.root) ui::dock_node_sync_rects(&app->ui, app->dock_space.root);
        common::temp_free_all();
    }
    app_interface_deinit(app);
    app_unload_scene(app, allocator);
}

// ---------------------------------------------------------------------------
// The run.

// Takes the device's first resource slot (a fresh device hands out 0 first)
// with a 1 x 1 texture kept for the run: the interface reads index 0 as "no
// texture".
static void _hold_slot_zero(App_State* app) {
    rhi::Texture_Desc d;
    d.width = d.height = 1;
    d.format = rhi::Texture_Format::RGBA8_Unorm;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&app->device, d);
    if (info.error != 0 || rhi::create_texture_heap(&app->device, info.size, false, &app->slot_zero_heap)) return;
    if (rhi::create_placed_texture(&app->device, &app->slot_zero_heap, 0, &d, &app->slot_zero) != 0)
        rhi::destroy_texture_heap(&app->slot_zero_heap);
}

// Releases everything the run made, in the order the device needs; what was
// never made is skipped.
static void _shut_down(App_State* app, std::pmr::memory_resource* allocator) {
    _modal_render_destroy_target(app);
    app_unload_scene(app, allocator);
    // Scenes swapped out are released before the device goes.
    app_join_retired_scenes(app, true);
    for (rhi::Queue* q : {&app->render_queue, &app->ui_queue}) {
        // A start that could not make its queues ends through here too.
        if (!q->queue) continue;
        rhi::queue_wait_idle(q);
        if (app->viewport_target.residency_set.handle)
            rhi::queue_remove_residency_set(q, app->viewport_target.residency_set);
    }
    std::pmr::string(app->last_saved_path.get_allocator()).swap(app->last_saved_path);
    std::pmr::string(app->scene_error.get_allocator()).swap(app->scene_error);
    std::pmr::string(app->texture_notice.get_allocator()).swap(app->texture_notice);
    if (app->swapchain.layer) rhi::swapchain_deinit(&app->swapchain);
    if (app->ui_render_ready) ui::destroy_render_context(&app->ui_render);
    app->ui_render_ready = false;
    app_interface_deinit(app);
    app_unload_scene(app, allocator);
    app_destroy_viewport_display(app);
    rhi::destroy_texture(&app->slot_zero);
    rhi::destroy_texture_heap(&app->slot_zero_heap);
    rhi::destroy_cmd_pool(&app->compute_cmd_pool);
    renderer::render_target_destroy(&app->viewport_target);
    renderer::renderer_deinit(&app->renderer);
    rhi::destroy_queue(&app->render_queue);
    rhi::destroy_queue(&app->ui_queue);
    rhi::destroy_device(&app->device);
    platform::app_deinit(&app->platform, app->window_created ? &app->window : nullptr);
    _destroy_cli_and_env_settings(&app->options, allocator);
}

// What a frame showed where: every box's text and rectangle.
static uint64_t _layout_signature(const ui::UI_Context& ctx) {
    uint64_t h = common::FNV1A64_OFFSET;
    for (const ui::UI_Box& b : ctx.boxes) {
        h = common::fnv1a64(b.text, h);
        h = common::fnv1a64_bytes(b.rect, sizeof b.rect, h);
    }
    return h;
}

// What happened in a run, step by step: the exit code follows from it alone
// (`_exit_code`).
enum class Run_Start : uint8_t {
    Made,            // the device, the queues and the interface were made
    Interface_Only,  // no device, and interface frames alone were asked for
    Out_Of_Memory,   // an object the run cannot do without could not be made
    Not_Compiled,    // the interface's raster shaders could not be compiled
};
struct Run_Record {
    Run_Start start = Run_Start::Made;
    bool shows_window = false;   // a window anyone can see
    bool scene_ok = false;       // the scene asked for was adopted (or none was asked for)
    bool no_kernels = false;     // nothing could be compiled: the window said so
    bool stalled = false;        // the run could make no more progress
    bool output_failed = false;  // an output image was asked for and not written
    bool out_of_memory = false;  // a run without a window whose scene was refused for want of memory
    int signal = 0;              // the signal that ended the run
};

static int _exit_code(const Run_Record& r) {
    switch (r.start) {
        case Run_Start::Made: break;
        case Run_Start::Interface_Only: return EXIT_OK;
        case Run_Start::Out_Of_Memory: return EXIT_OUT_OF_MEMORY;
        case Run_Start::Not_Compiled: return EXIT_NO_KERNELS;
    }
    if (r.out_of_memory) return EXIT_OUT_OF_MEMORY;
    if (r.signal) return 128 + r.signal;
    if (r.no_kernels) return EXIT_NO_KERNELS;
    if (r.output_failed) return EXIT_OUTPUT_FAILED;
    if (r.stalled) return EXIT_NO_PROGRESS;
    if (!r.scene_ok && !r.shows_window) return EXIT_NO_SCENE;
    return EXIT_OK;
}

// The options, the platform and the window; true when the window is one
// anyone can see.
static bool _start_platform(App_State& app, int argc, char** argv, std::pmr::memory_resource* allocator,
                            const Scene_Upload_Procs& upload) {
    app.allocator = allocator;
    app.scene_upload = upload;
    app.options = _parse_cli_and_env_settings(allocator, std::span<const char* const>(argv, size_t(argc)));
    g_app_state = &app;
    app.platform.app_name = "Lumarek";
    platform::app_init(&app.platform, "Lumarek");
    app.window_created = platform::create_window(&app.platform, &app.window, "Lumarek", app.options.window_width,
                                                  app.options.window_height);
    return app.window_created && !platform::video_driver_shows_nothing(&app.platform);
}

// The device, its compiler and the objects the run cannot do without. A
// start without them is ended here, with what it made released.
static Run_Start _start_device(App_State& app, std::pmr::memory_resource* allocator) {
    Run_Step step("starting the device");
    app.device_created = rhi::create_device(&app.device);
    if (!app.device_created) {
        // The device is memory and threads: without them the run ends, saying
        // so, unless it was asked for interface frames alone.
        Run_Start start = Run_Start::Interface_Only;
        if (app.options.frame_limit < 1) {
            logging::log(logging::Level::Fatal, Category::RHI, "Failed to initialize RHI GPU Device");
            start = Run_Start::Out_Of_Memory;
        } else {
            _interface_only_run(&app, allocator);
        }
        platform::app_deinit(&app.platform, app.window_created ? &app.window : nullptr);
        _destroy_cli_and_env_settings(&app.options, allocator);
        return start;
    }
    _hold_slot_zero(&app);
    // Compiled kernels reach the acceleration structures through the host's
    // ray-query services.
    rhi::shader_compiler_get(&app.device);
    rhi::shader_compiler_set_host_services(&app.device, rhi::ray_query_host_services());
    // What the run cannot do without, and cannot have without memory (a
    // queue is a thread): a start that cannot make it ends saying which.
    const char* missing = nullptr;
    const char* unmade = nullptr;  // the same in the user's words
    app.ui_queue = rhi::create_queue(&app.device);
    if (!app.ui_queue.queue) missing = "Failed to create UI command queue", unmade = "the interface's queue";
    if (!missing) app.render_queue = rhi::create_queue(&app.device, rhi::Queue_Role::Background);
    if (!missing && !app.render_queue.queue)
        missing = "Failed to create Render command queue", unmade = "the render queue";
    if (!missing) rhi::log_device_initialized(&app.device);
    if (!missing && rhi::create_cmd_pool(&app.device, &app.compute_cmd_pool) != 0)
        missing = "Failed to create compute command pool", unmade = "the renderer's command pool";
    if (missing) {
        logging::log(logging::Level::Fatal, Category::RHI, "%s", missing);
        app_say_out_of_memory(common::format("%s could not be made", unmade).c_str());
        _shut_down(&app, allocator);
        return Run_Start::Out_Of_Memory;
    }
    return Run_Start::Made;
}

// The empty interface is what the first plate covers, for as long as the
// first scene takes. What a frame lays out from the one before it (label
// columns as wide as their labels, rows that stack in a narrow panel, texts
// fitted to their boxes) settles over a few frames: the plate covers the
// settled layout, not the first guess.
static void _settle_first_layout(App_State& app) {
    float w = float(app.options.window_width), h = float(app.options.window_height);
    if (app.swapchain.layer) rhi::swapchain_get_drawable_size_logical(&app.swapchain, &w, &h);
    if (w > 0 && h > 0) {
        app.ui.display_size[0] = w;
        app.ui.display_size[1] = h;
        app.ui.dt = 0.016f;
        uint64_t last = 0;
        for (int pass = 0; pass < 4; ++pass) {
            if (pass > 0) common::temp_free_all();
            app_build_interface(&app);
            const uint64_t layout = _layout_signature(app.ui);
            if (pass > 0 && layout == last) break;
            last = layout;
        }
        app_note_presented_frame(&app);
        common::temp_free_all();
    }
    common::run_busy_step("Loading scene", [] {});
}

// The interface comes first: the window shows it (under a plate naming each
// step) while the first scene loads and compiles. A start that cannot draw
// it is ended here, with what it made released.
static Run_Start _start_interface(App_State& app, std::pmr::memory_resource* allocator) {
    Run_Step step("making the interface");
    // Start values the first scene's adoption reads (selection ids live in
    // the settings).
    app.render_settings = default_render_settings(app.options);
    app.last_render_settings = app.render_settings;
    app_interface_init(&app, build_default_dock_layout(app.options.split_node_editor, allocator));
    // Every pixel of the window, the notices included, is drawn by the
    // interface's raster shaders: without them the window could show nothing,
    // so the run ends here, saying why.
    if (!ui::create_render_context(&app.device, &app.ui_queue, &app.ui_render)) {
        const char* unmade = app.ui_render.unmade;
        if (unmade) {
            logging::log(logging::Level::Fatal, Category::Platform, "%s", unmade);
            app_say_out_of_memory("the interface could not be made on the device");
        } else
            logging::error(Category::Platform, "The interface could not be compiled: %s",
                           rhi::shader_library_last_error(&app.device));
        ui::destroy_render_context(&app.ui_render);
        _shut_down(&app, allocator);
        return unmade ? Run_Start::Out_Of_Memory : Run_Start::Not_Compiled;
    }
    app.ui_render_ready = true;
    if (app.window_created && !rhi::swapchain_init(&app.swapchain, &app.device, &app.window)) {
        logging::log(logging::Level::Fatal, Category::RHI, "Failed to initialize Swapchain");
        _shut_down(&app, allocator);
        return Run_Start::Out_Of_Memory;
    }
    app.viewport_mode = app.options.viewport_mode;
    app_install_busy_frames(&app);
    _settle_first_layout(app);
    return Run_Start::Made;
}

// The first scene: the one asked for, else the empty scene; true when the
// one asked for was adopted (or none was asked for). The kernels and a
// material come with it, or the reason they cannot is kept to be shown.
//
// A run without a window whose scene was refused for want of memory ends
// there (`out_of_memory`), with the one line that says what could not be
// made: "Out of memory: the scene a.usda was refused (the layer b.usda could
// not be read), and the run ends (while loading the scene; ...)".
static bool _open_first_scene(App_State& app, std::pmr::memory_resource* allocator, const Run_Hooks* hooks,
                              bool shows_window, bool* out_of_memory) {
    Run_Step step("loading the scene");
    bool scene_ok = hooks && hooks->first_scene ? hooks->first_scene(&app, hooks->user_data)
                                                : app_load_scene_from_path(&app, app.options.scene_path, allocator,
                                                                           app.options.scene_path_from_environment
                                                                               ? Scene_Road::Environment
                                                                               : Scene_Road::Command_Line);
    if (!scene_ok && !shows_window && !app.scene_refused_for_memory.file.empty()) {
        const ir_scene::Memory_Refusal& refused = app.scene_refused_for_memory;
        const std::string line = refused.unmade.empty()
                                     ? common::format("the scene %s was refused", refused.file)
                                     : common::format("the scene %s was refused (%s)", refused.file, refused.unmade);
        app_say_out_of_memory(line.c_str());
        *out_of_memory = true;
        return false;
    }
    if (!scene_ok) {
        // No scene named is the ordinary start; a named one that failed is
        // worth a warning (its reason was logged as it failed).
        logging::log(app.options.scene_path.empty() ? logging::Level::Info : logging::Level::Warn, Category::Scene,
                     "Falling back to Empty Scene...");
        bool empty_ok = app_load_empty_scene(&app, allocator);
        // An empty scene stands in for a missing path; a path that was given
        // and failed is still a failed run.
        if (app.options.scene_path.empty()) scene_ok = empty_ok;
    }
    // The kernel library is compiled with the first scene's materials; only a
    // run that adopted no scene at all needs the plain one. When even that
    // cannot be compiled the window stays up and says why; a run without a
    // window ends.
    if (!app.renderer.initialized &&
        renderer::renderer_init(&app.renderer, &app.device, "", {}) != renderer::Render_Error::None) {
        app.kernel_error = "The kernels could not be compiled: " + rhi::shader_library_last_error(&app.device);
        logging::error(Category::Renderer, "%s", std::string_view(app.kernel_error));
    }
    if (app.scene.materials.empty()) {
        // Not even the default material compiles (the kernels came from the
        // shader cache, but the compiler cannot run: no temporary folder it
        // can write, say), so nothing the run opens would: said once, as a
        // failed kernel compile is, with the compiler's reason (there is no
        // earlier version of it to show).
        const bool compiled = _create_new_scene_material(&app, allocator, false);
        if (app.kernel_error.empty() && !compiled) {
            app.kernel_error = "The materials could not be compiled: " + rhi::shader_library_last_error(&app.device);
            logging::error(Category::Renderer, "%s", std::string_view(app.kernel_error));
        }
    }
    return scene_ok;
}

// The viewport's render target, at the laid-out panel's size before the
// first sample; true when it was made.
static bool _make_viewport_target(App_State& app) {
    Run_Step step("making the viewport's render target");
    app.viewport_size[0] = 1280;
    app.viewport_size[1] = 720;
    app_lay_out_viewport(&app);
    const bool have_target = app.viewport_target.width != 0;
    const uint32_t* refused = app.viewport_target_refused;
    if (have_target)
        logging::info(Category::Renderer, "Created Viewport Render Target (%dx%d)", int(app.viewport_target.width),
                      int(app.viewport_target.height));
    else if (app.renderer.initialized)
        logging::error(Category::Renderer, "Failed to create Render Target (%dx%d): %s; nothing can be rendered",
                       int(refused[0]), int(refused[1]),
                       app.viewport_target_refused_for_memory ? "out of memory" : "the device could not make it");
    return have_target;
}

// Whether the main loop runs at all. Without a window anyone can see (none
// opened, or SDL's dummy or offscreen driver, which SDL picks by itself when
// no display is reachable) nothing could ever end an unbounded run; without a
// target (no memory for it) nothing can be rendered: such a run ends (as one
// that makes no progress) instead of aborting, and a window stays up saying
// why while it asks for the target again.
static bool _loop_can_run(App_State& app, const Run_Record& rec, bool have_target) {
    if (!app.kernel_error.empty() && !rec.shows_window) return false;
    if (app.renderer.initialized && !have_target && !rec.shows_window) {
        app.stalled = true;
        return false;
    }
    if (!rec.shows_window && app.options.frame_limit < 1 && app.options.target_spp < 1) {
        // The line says why no window shows (no display, or the video driver
        // asked for) and asks only for what was not given: a variable that
        // was set, but to a value that could not be used, is named with its
        // value instead of being asked for as if it were not.
        const std::string why = platform::why_no_window_shows(&app.platform, app.window_created);
        const char* keep = app.options.output_path.empty() ? ", and LUMAREK_OUTPUT_PATH to keep the image" : "";
        if (app.options.unusable_counts.empty())
            logging::error(Category::Platform,
                           "No window can be shown (%s): set LUMAREK_SPP or LUMAREK_FRAME_LIMIT to render without "
                           "one%s",
                           std::string_view(why), keep);
        else
            logging::error(Category::Platform,
                           "No window can be shown (%s), and nothing would end the run: %s could not be used; give "
                           "LUMAREK_SPP or LUMAREK_FRAME_LIMIT a whole number from 1 up to render without one%s",
                           std::string_view(why), std::string_view(app.options.unusable_counts), keep);
        app.stalled = true;
        return false;
    }
    return true;
}

// Whether the run ends before this frame: the window closed, a signal, the
// frame limit, the sample target reached or out of reach.
static bool _run_ends(App_State& app, int32_t frames, bool shows_window) {
    if (app.window.platform && !app.platform.running) return true;
    if (app.window.state == platform::Window_State::App_Quitting ||
        app.window.state == platform::Window_State::Close_Requested)
        return true;
    if (const int sig = app_end_signal()) {
        logging::warn(Category::Platform, "%s received: ending the run", sig == SIGINT ? "SIGINT" : "SIGTERM");
        return true;
    }
    if (app.options.frame_limit >= 1 && frames >= app.options.frame_limit) return true;
    // A reload of the package under way restarts the image, and so does a
    // materials compile of the link: the target counts for what they bring.
    if (app.options.target_spp >= 1 && uint32_t(app.options.target_spp) <= app.viewport_target.sample_count &&
        !app.live_link_reload && !app.live_link_compile)
        return true;
    // A sample target that can never be reached ends the run instead of
    // spinning: no scene on the device, or no target to render into.
    if (app.options.target_spp >= 1 && frames > 0 &&
        (!app.scene_gpu_loaded || (app.viewport_target.width == 0 && frames > 8))) {
        logging::error(Category::Renderer, "Cannot reach %d samples: %s", app.options.target_spp,
                       app.scene_gpu_loaded ? "the viewport target could not be created" : "no scene on the GPU");
        app.stalled = true;
        return true;
    }
    // Samples held for want of memory wait for a user to act: without a
    // window nobody can (the refusal was said), and the run makes no more
    // progress.
    if (!shows_window && app.samples_held_for_memory) {
        app.stalled = true;
        return true;
    }
    return false;
}

static void _main_loop(App_State& app, const Run_Hooks* hooks, bool shows_window) {
    Run_Step step("rendering");
    app.fps_window_start = monotonic_ns();
    app.frame_stats.window_start = app.fps_window_start;
    app.window.resize_callback = on_window_resize;
    app.window.resize_user_data = &app;
    for (int32_t frames = 0; app.platform.running || !app.window_created;) {
        if (_run_ends(app, frames, shows_window)) break;
        app.platform.mouse_delta[0] = app.platform.mouse_delta[1] = 0;
        if (hooks && hooks->before_frame) hooks->before_frame(&app, frames, hooks->user_data);
        if (app.window_created) platform::pump_events(&app.platform);
        frames++;
        render_frame(&app);
        if (app.window_created && !app.platform.running) break;
    }
}

// The output image the run was asked for; false when it could not be written
// for a reason of its own (its path, or no memory for the image). A run that
// had nothing to write (no kernels, no render target) says so, and its own
// exit code tells why.
static bool _write_output(App_State& app, const Run_Hooks* hooks) {
    if (app.options.output_path.empty()) return true;
    Run_Step step("writing the output image");
    if (hooks && hooks->before_output) hooks->before_output(&app, hooks->user_data);
    if (!app.kernel_error.empty()) {
        logging::error(Category::Platform, "No image written to: %s (nothing could be compiled)",
                       std::string_view(app.options.output_path));
        return true;  // the run's code says why
    }
    if (app.renderer.initialized && app.viewport_target.width == 0) {
        logging::error(Category::Platform, "No image written to: %s (%s)", std::string_view(app.options.output_path),
                       app.viewport_target_refused_for_memory ? "out of memory for the render target"
                                                              : "no render target could be made");
        return true;  // the run's code says why
    }
    // A sample still on its way counts.
    if (app.viewport_target.width != 0) renderer::render_target_wait_idle(&app.viewport_target);
    if (!app.scene_gpu_loaded) {
        // Not even the empty scene reached the device: the image's code
        // wins, and its line says why.
        logging::error(Category::Platform, "No image written to: %s (no scene could be put on the device: %s)",
                       std::string_view(app.options.output_path),
                       app.scene_gpu_missing.empty() ? std::string_view("none was opened") : app.scene_gpu_missing);
        return false;
    }
    if (app.viewport_target.sample_count == 0) {
        // An image of no sample shows nothing rendered: none is written. A
        // run that could not start rendering says why by its own code.
        logging::error(Category::Platform, "No image written to: %s (no sample was rendered)",
                       std::string_view(app.options.output_path));
        return app.stalled;
    }
    if (app_save_viewport_image(&app, app.options.output_path)) return true;
    // (Where the image itself failed, its line said why; memory may be what
    // it lacked, and then this line is left out rather than the run ended.)
    common::run_counting_allocation_failure([&] {
        logging::error(Category::Platform, "No image written to: %s", std::string_view(app.options.output_path));
    });
    return false;
}

static int _run(App_State& app, int argc, char** argv, std::pmr::memory_resource* allocator,
                const Scene_Upload_Procs& upload, const Run_Hooks* hooks) {
    Run_Record rec;
    rec.shows_window = _start_platform(app, argc, argv, allocator, upload);
    rec.start = _start_device(app, allocator);
    if (rec.start == Run_Start::Made) rec.start = _start_interface(app, allocator);
    if (rec.start != Run_Start::Made) return _exit_code(rec);

    rec.scene_ok = _open_first_scene(app, allocator, hooks, rec.shows_window, &rec.out_of_memory);
    const bool have_target = !rec.out_of_memory && _make_viewport_target(app);
    if (!rec.out_of_memory && _loop_can_run(app, rec, have_target)) _main_loop(app, hooks, rec.shows_window);

    app_cancel_file_dialog(&app);
    app_remove_busy_frames(&app);
    const bool have_target_at_end = !app.renderer.initialized || app.viewport_target.width != 0;
    // A run that ends for want of memory writes no image: nothing else is
    // reported.
    rec.output_failed = !rec.out_of_memory && !_write_output(app, hooks);
    {
        Run_Step step("releasing what the run made");
        _shut_down(&app, allocator);
    }

    rec.no_kernels = !app.kernel_error.empty();
    // A window kept up without a render target rendered nothing either.
    rec.stalled = app.stalled || !have_target_at_end;
    rec.signal = app_end_signal();
    return _exit_code(rec);
}

// The C library gives each thread that allocates while the others hold their
// arenas an arena of its own, up to eight per processor, each a 64 MiB
// reservation of address space that is never given back. A scene's readers and
// the device's workers made nine of them (576 MiB of a run's address-space
// limit), held for nothing after a load that was refused and taken from the
// next scene. Two arenas keep the threads from queueing on one lock.
constexpr int MALLOC_ARENAS = 2;

int run(int argc, char** argv, const Scene_Upload_Procs& upload, const Run_Hooks* hooks) {
    mallopt(M_ARENA_MAX, MALLOC_ARENAS);
    // Before the window system starts, which then leaves the two signals to
    // these handlers.
    app_install_run_guards();
    common::Tracking_Allocator tracking;
    common::tracking_allocator_init(&tracking, std::pmr::get_default_resource());
    std::pmr::memory_resource* previous = std::pmr::set_default_resource(&tracking);
    logging::init_from_env();
    int code;
    {
        // The one application state lives in this frame for the whole run.
        App_State app;
        code = _run(app, argc, argv, &tracking, upload, hooks);
        g_app_state = nullptr;
    }
    common::temp_free_all();
    exit_report(&tracking, stderr);
    std::pmr::set_default_resource(previous);
    common::tracking_allocator_destroy(&tracking);
    logging::shutdown();
    app_remove_run_guards();
    return code;
}

int main(int argc, char** argv) {
    Scene_Upload_Procs upload;
    upload.upload = renderer::scene_gpu_upload;
    upload.destroy = renderer::scene_gpu_destroy;
    return run(argc, argv, upload);
}

}  // namespace test
