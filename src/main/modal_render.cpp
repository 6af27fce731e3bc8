// The final render: the current scene at a chosen size, camera and sample
// count, rendered into a target of its own while the "Render Image" dialog
// shows its progress, then written as a tone-mapped PNG or a linear OpenEXR.
//
// States: closed; open and idle; rendering; completed. One sample advances
// per frame (`_modal_render_frame_step`), the next one only after the poll
// saw the previous one complete. While a final render runs the viewport
// takes no samples, and the scene does not change: the live link's files
// and a scene dropped or opened wait for the render's end (the dialog lists
// them); the camera is the one taken at the start. A cancel tells the
// sample under way to stop and does not wait for it: the render ends (and
// the viewport samples again) in the frame that sees it stopped.
//
// The final render records into its own command pool (created with its
// target), so a viewport save from a shortcut while a sample is in flight
// never resets a pool whose work is still running. A failed save is shown as
// a failure with its reason; a path that does not fit the 512-byte field is
// refused with a message, never cut.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_problem.h"
#include "common/memory.h"
#include "image/exr_writer.h"
#include "image/png_writer.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"
#include "ui/widgets_numeric.h"
#include "ui/widgets_util.h"

namespace test {

using logging::Category;

// ---------------------------------------------------------------------------
// Sizes, cameras, paths.

Modal_Size modal_render_size(const App_State* app) {
    const Modal_Render_State& mr = app->modal_render;
    switch (mr.resolution_choice) {
        case 0: {
            uint32_t w = app->viewport_target.width, h = app->viewport_target.height;
            return {w ? w : 1280u, h ? h : 720u};
        }
        case 1: return {1920, 1080};
        case 2: return {2560, 1440};
        case 3: return {3840, 2160};
        case 4:
            return {uint32_t(std::clamp(mr.custom_width, 16, 8192)), uint32_t(std::clamp(mr.custom_height, 16, 8192))};
        default: return {1920, 1080};
    }
}

const gpu_scene::Camera* modal_render_camera(const App_State* app) {
    if (app->modal_render.target_valid) return &app->modal_render.camera;
    const int32_t k = app->modal_render.camera_choice;
    if (k >= 1 && size_t(k) <= app->scene_cameras.size()) return &app->scene_cameras[size_t(k - 1)];
    return &app->viewport_camera.camera;
}

std::string modal_render_default_name(int64_t unix_seconds, int32_t counter, bool exr) {
    return default_output_name("lumarek_render", exr ? ".exr" : ".png", unix_seconds, counter);
}

bool modal_render_set_path(Modal_Render_State* mr, std::string_view path, bool is_default) {
    if (path.size() > size_t(MODAL_OUTPUT_PATH_CAPACITY)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "Path not taken: %zu bytes, at most %d", path.size(), MODAL_OUTPUT_PATH_CAPACITY);
        mr->path_message = buf;
        logging::warn(Category::Renderer, "[Modal Render] Output path of %d bytes refused (at most %d): %s",
                      int(path.size()), MODAL_OUTPUT_PATH_CAPACITY, path);
        return false;
    }
    std::copy(path.begin(), path.end(), mr->output_path);
    mr->output_path_len = int32_t(path.size());
    mr->path_is_default = is_default;
    mr->path_message.clear();
    mr->path_edit.assign(path);
    return true;
}

static std::string_view _path(const Modal_Render_State& mr) {
    return std::string_view(mr.output_path, size_t(std::max(mr.output_path_len, 0)));
}

void _modal_render_set_default_path(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    const int64_t now = int64_t(std::time(nullptr));
    // Within one second a second render gets a counter instead of replacing
    // the first file.
    for (int32_t counter = 0;; ++counter) {
        std::string name = modal_render_default_name(now, counter, mr.output_format == 1);
        std::error_code ec;
        if (!std::filesystem::exists(name, ec) || counter > 9999) {
            modal_render_set_path(&mr, name, true);
            return;
        }
    }
}

void _modal_render_sync_extension(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    if (mr.output_path_len == 0) {
        _modal_render_set_default_path(app);
        return;
    }
    std::string_view p = _path(mr);
    if (p.size() < 4) return;
    std::string_view ext = p.substr(p.size() - 4);
    const char* replacement = nullptr;
    if (ext == ".png" && mr.output_format == 1) replacement = ".exr";
    if (ext == ".exr" && mr.output_format == 0) replacement = ".png";
    if (replacement) {
        std::copy(replacement, replacement + 4, mr.output_path + p.size() - 4);
        mr.path_edit.assign(_path(mr));
    }
}

// ---------------------------------------------------------------------------
// Opening, starting, stopping.

void _modal_render_open_dialog(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    if (mr.target_spp <= 0) {
        const int64_t s = app->render_settings.integrator.samples_per_pixel;
        mr.target_spp = s > 512 ? 256 : int32_t(std::min<int64_t>(std::max<int64_t>(s, 64), 4096));
    }
    if (mr.custom_width <= 0 || mr.custom_height <= 0) {
        mr.custom_width = 1920;
        mr.custom_height = 1080;
        mr.resolution_choice = 1;
    }
    const int32_t cameras = int32_t(app->scene_cameras.size());
    mr.camera_choice =
        (app->free_camera || cameras == 0) ? 0 : std::min(std::max(app->active_scene_camera + 1, 1), cameras);
    // A typed or browsed path stays; only an empty one, or the generated name
    // of a finished render, gets a fresh default.
    if (mr.output_path_len <= 0 || (mr.completed && mr.path_is_default)) _modal_render_set_default_path(app);
    mr.completed = false;
    mr.open = true;
}

static void _wait_target(Modal_Render_State& mr) {
    if (mr.target_valid && mr.target.in_flight) renderer::render_target_wait_idle(&mr.target);
}

void _modal_render_destroy_target(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    if (!mr.target_valid) return;
    _wait_target(mr);
    for (rhi::Queue* q : {&app->render_queue, &app->ui_queue}) {
        if (q->queue && mr.target.residency_set.handle) {
            rhi::queue_wait_idle(q);
            rhi::queue_remove_residency_set(q, mr.target.residency_set);
        }
    }
    renderer::render_target_destroy(&mr.target);
    if (mr.cmd_pool_valid) {
        rhi::destroy_cmd_pool(&mr.cmd_pool);
        mr.cmd_pool = rhi::Cmd_Pool{};
        mr.cmd_pool_valid = false;
    }
    mr.rendering = mr.stopping = false;
    mr.sample_timing_pending = false;
    mr.target = renderer::Render_Target{};
    mr.target_valid = false;
}

void _modal_render_cancel(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    if (mr.stopping) return;
    mr.sample_timing_pending = false;
    if (mr.target_valid && mr.target.in_flight) {
        // The sample under way is told to stop (it is not resolved into the
        // image) and not waited for: the window goes on drawing and the
        // dialog says the render is stopping until the frame that sees it
        // stopped.
        mr.stopping = true;
        mr.stopped_at = mr.target.sample_count;
        renderer::render_target_reset_accumulation(&mr.target);
        renderer::render_target_stop_sample(&mr.target);
    } else {
        mr.rendering = false;
    }
    logging::info(Category::Renderer, "[Modal Render] Cancelled by user");
}

void _modal_render_start(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    if (!app->scene_gpu_loaded) return;
    if (app->viewport_target.width) renderer::render_target_wait_idle(&app->viewport_target);
    _modal_render_destroy_target(app);
    // Values edited just before the start, still waiting for the viewport's
    // sample, are part of this render, and so are the exporter's materials
    // still compiling; nothing changes the scene after this.
    app_apply_pending_material_edits(app);
    app_take_live_link_compile(app);
    // Fallback lights stand for the camera the render is seen through (the
    // viewport's frames place them again for its own once it ends).
    app_place_fallback_lights(app, *modal_render_camera(app));
    const Modal_Size size = modal_render_size(app);
    renderer::Render_Target t;
    const Step_Memory memory;
    mr.start_refusal.clear();
    renderer::Render_Error err =
        renderer::render_target_create(&app->renderer, size.width, size.height, rhi::Texture_Format::RGBA16_Float, &t);
    if (err != renderer::Render_Error::None) {
        // Said in the dialog and over the viewport, with what helps.
        const std::string what = common::format("the final %dx%d render target could not be made, so nothing was "
                                                "rendered",
                                                int(size.width), int(size.height));
        mr.start_refusal = memory.ran_out() ? "Out of memory: " + what + ". A smaller resolution needs less memory"
                                            : "T" + what.substr(1);
        logging::error(Category::Renderer, "[Modal Render] %s", std::string_view(mr.start_refusal));
        app_show_scene_error(app, mr.start_refusal);
        mr.start_refused_size[0] = size.width, mr.start_refused_size[1] = size.height;
        // A render finished before went with its target: the dialog says this
        // refusal, not that one.
        mr.completed = false;
        return;
    }
    rhi::Cmd_Pool pool;
    if (rhi::create_cmd_pool(&app->device, &pool) != 0) {
        logging::error(Category::Renderer, "[Modal Render] Failed to create a command pool for the %dx%d render",
                       int(size.width), int(size.height));
        renderer::render_target_destroy(&t);
        return;
    }
    mr.camera = *modal_render_camera(app);
    mr.target = std::move(t);
    mr.target_valid = true;
    mr.cmd_pool = pool;
    mr.cmd_pool_valid = true;
    if (app->render_queue.queue) rhi::queue_add_residency_set(&app->render_queue, mr.target.residency_set);
    if (app->ui_queue.queue) rhi::queue_add_residency_set(&app->ui_queue, mr.target.residency_set);
    if (mr.output_path_len < 1)
        _modal_render_set_default_path(app);
    else
        _modal_render_sync_extension(app);
    mr.rendering = true;
    mr.stopping = false;
    mr.completed = false;
    mr.save_ok = false;
    mr.save_message.clear();
    mr.render_start_time = mr.sample_start_time = monotonic_ns();
    mr.sample_timing_pending = false;
    mr.ms_per_sample = 0;
    mr.elapsed_seconds = 0;
    logging::info(Category::Renderer, "[Modal Render] Started final render (%dx%d, %d SPP)", int(size.width),
                  int(size.height), int(mr.target_spp));
}

// ---------------------------------------------------------------------------
// Saving.

static bool _save_failed(Modal_Render_State& mr, std::string_view path, std::string_view reason) {
    mr.save_ok = false;
    mr.save_message.assign(reason);
    logging::error(Category::Platform, "[Modal Render] Failed to save %s: %s", path, reason);
    return false;
}

bool _modal_render_save_output(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    renderer::Render_Target& t = mr.target;
    if (!mr.target_valid || t.width == 0 || t.height == 0 || !mr.cmd_pool_valid)
        return _save_failed(mr, _path(mr), "there is no rendered image");
    _wait_target(mr);
    if (mr.output_path_len < 1) _modal_render_set_default_path(app);
    const std::pmr::string path(_path(mr), common::temp_allocator());
    const bool exr = mr.output_format == 1;

    renderer::Render_Settings s = app->render_settings;
    if (exr) {
        s.film.tonemap_mode = Tonemap_Mode::Linear;
        s.film.hdr_viewport = true;
        s.film.gamma = 1.0f;
        s.film.contrast = 1.0f;
        s.film.saturation = 1.0f;
    } else {
        s.film.postprocess_quality = Postprocess_Quality::High_Quality;
        s.film.hdr_viewport = false;
    }
    s.overlays.show_ground_grid = false;
    s.overlays.selected_instance_id = 0;
    s.overlays.selected_submesh_id = 0;

    rhi::cmd_pool_reset(&mr.cmd_pool);
    rhi::_Cmd_Buffer cmd;
    if (rhi::cmd_buffer_begin(&mr.cmd_pool, &cmd) != 0) return _save_failed(mr, std::string_view(path), "no command buffer for the read-back");
    if (t.sample_count >= 1) {
        rhi::cmd_begin_compute_pass(&cmd, exr ? "Resolve Modal Linear HDR for EXR" : "Resolve Modal SDR for PNG");
        renderer::render_resolve_only(&app->renderer, &cmd, app->scene_gpu, &t, modal_render_camera(app), s);
        rhi::cmd_end_compute_pass(&cmd);
    }
    renderer::render_target_record_readback(&cmd, t);
    rhi::cmd_buffer_end(&cmd);
    rhi::queue_submit_and_wait(&app->render_queue, &cmd);
    rhi::cmd_pool_reset(&mr.cmd_pool);

    rhi::Heap_Bytes bytes = rhi::read_gpu_heap_bytes(t.readback_heap, common::temp_allocator());
    if (!bytes.ok) return _save_failed(mr, std::string_view(path), "the image could not be read back");
    bool written = false;
    int write_errno = 0;
    if (exr) {
        renderer::Readback_Rgba_F32 px = renderer::convert_readback_to_rgba_f32(t, bytes.bytes, common::temp_allocator());
        if (!px.ok) return _save_failed(mr, std::string_view(path), "the image could not be converted");
        written = image::write_exr_rgba_f32(path, t.width, t.height, px.pixels, &write_errno);
    } else {
        renderer::Readback_Rgba8 px = renderer::convert_readback_to_rgba8(t, bytes.bytes, common::temp_allocator());
        if (!px.ok) return _save_failed(mr, std::string_view(path), "the image could not be converted");
        written = image::write_png_rgba(path, t.width, t.height, px.pixels, &write_errno);
    }
    if (!written)
        return _save_failed(mr, std::string_view(path),
                            write_errno ? "the file could not be written: " + common::file_write_errno_words(write_errno)
                                        : std::string("the file could not be written"));
    logging::info(Category::Platform,
                  exr ? "[Modal Render] Saved HDR EXR to: %s (%dx%d, %d samples)"
                      : "[Modal Render] Saved PNG to: %s (%dx%d, %d samples)",
                  std::string_view(path), int(t.width), int(t.height), int(t.sample_count));
    std::pmr::string copy(path, app->last_saved_path.get_allocator());
    app->last_saved_path.swap(copy);
    app->last_saved_time_ns = 0;
    mr.save_ok = true;
    mr.save_message.clear();
    mr.saved_path.assign(path);
    return true;
}

// ---------------------------------------------------------------------------
// One frame.

void _modal_render_frame_step(App_State* app) {
    Modal_Render_State& mr = app->modal_render;
    if (!mr.open) {
        // A closed dialog stops its render and frees its target.
        if (mr.rendering) {
            _wait_target(mr);
            mr.rendering = mr.stopping = false;
            mr.sample_timing_pending = false;
        }
        if (mr.target_valid) _modal_render_destroy_target(app);
        return;
    }
    if (mr.stopping) {
        // A cancelled render ends when its last sample has stopped.
        if (!mr.target_valid || renderer::render_target_poll_async(&mr.target) != renderer::POLL_RUNNING)
            mr.rendering = mr.stopping = false;
        return;
    }
    if (!mr.rendering || !mr.target_valid || !app->scene_gpu_loaded) return;
    const int64_t now = monotonic_ns();
    mr.elapsed_seconds = float(double(now - mr.render_start_time) * 1e-9);
    const uint32_t poll = renderer::render_target_poll_async(&mr.target);
    if (poll == renderer::POLL_FREE_NEW_SAMPLE && mr.sample_timing_pending) {
        const float ms = float(double(now - mr.sample_start_time) * 1e-6);
        mr.ms_per_sample = mr.ms_per_sample > 0 ? mr.ms_per_sample * 0.8f + ms * 0.2f : ms;
        mr.sample_timing_pending = false;
    }
    if (poll == renderer::POLL_RUNNING) return;
    if (mr.target.sample_out_of_memory) {
        // Refused as the viewport's samples are: the render ends, saying so.
        const std::string text = common::format(
            "Out of memory while rendering: a sample of the final %dx%d image could not be made, so the render "
            "was stopped",
            int(mr.target.width), int(mr.target.height));
        logging::error(Category::Renderer, "%s", text);
        app_show_scene_error(app, text);
        mr.rendering = false;
        mr.sample_timing_pending = false;
        _modal_render_destroy_target(app);
        return;
    }
    const uint32_t n = uint32_t(std::max(mr.target_spp, 1));
    if (mr.target.sample_count >= n) {
        _modal_render_save_output(app);
        mr.rendering = false;
        mr.completed = true;
        return;
    }
    renderer::Render_Settings s = app->render_settings;
    s.integrator.samples_per_pixel = n;
    s.film.postprocess_quality = Postprocess_Quality::High_Quality;
    s.overlays.show_ground_grid = false;
    s.overlays.selected_instance_id = 0;
    s.overlays.selected_submesh_id = 0;
    // The viewport's own step waits meanwhile: the kernels for the settings
    // are looked after here.
    if (!renderer::renderer_serves(app->renderer, renderer::renderer_build_specialization_key(s, app->scene_gpu)))
        renderer::renderer_update_specialized_pipelines(&app->renderer, s, &app->scene_gpu);
    renderer::render_sample_async(&app->renderer, &app->render_queue, &mr.cmd_pool, app->scene_gpu, &mr.target,
                                  modal_render_camera(app), s);
    mr.sample_start_time = monotonic_ns();
    mr.sample_timing_pending = true;
}

// ---------------------------------------------------------------------------
// The dialog.

// Whether the last Start Render was refused for the size now chosen: the
// dialog says why instead of offering the render as ready.
static bool _start_refused(const App_State* app) {
    const Modal_Render_State& mr = app->modal_render;
    const Modal_Size size = modal_render_size(app);
    return !mr.start_refusal.empty() && size.width == mr.start_refused_size[0] &&
           size.height == mr.start_refused_size[1];
}

std::string modal_render_progress_text(const App_State* app, float* fraction) {
    const Modal_Render_State& mr = app->modal_render;
    const uint32_t n = mr.target_valid ? mr.target.sample_count : 0;
    const int32_t N = std::max(mr.target_spp, 1);
    char text[160];
    if (mr.completed && !mr.rendering) {
        *fraction = 1;
        std::snprintf(text, sizeof text, "Completed: %d / %d SPP (100%%)", N, N);
    } else if (mr.stopping) {
        *fraction = std::clamp(float(mr.stopped_at) / float(N), 0.0f, 1.0f);
        std::snprintf(text, sizeof text, "Cancelled at %d / %d SPP: stopping\xE2\x80\xA6", int(mr.stopped_at), N);
    } else if (mr.rendering) {
        *fraction = std::clamp(float(n) / float(N), 0.0f, 1.0f);
        std::snprintf(text, sizeof text, "Rendering: %d / %d SPP (%.0f%%)", int(n), N, double(*fraction * 100));
    } else {
        // A cancelled render keeps its target (and its samples) until the
        // dialog closes, but nothing is under way: the bar is empty.
        *fraction = 0;
        std::snprintf(text, sizeof text, _start_refused(app) ? "Not Rendered" : "Ready to Render");
    }
    return text;
}

std::string modal_render_status_text(const App_State* app, Modal_Status_Kind* kind) {
    const Modal_Render_State& mr = app->modal_render;
    const uint32_t n = mr.target_valid ? mr.target.sample_count : 0;
    const int32_t N = std::max(mr.target_spp, 1);
    char status[768];
    *kind = Modal_Status_Kind::Plain;
    if (mr.rendering && !mr.stopping && mr.ms_per_sample > 0) {
        std::snprintf(status, sizeof status, "Elapsed: %.1fs  |  Remaining: ~%.1fs  |  %.1f ms/smp",
                      double(mr.elapsed_seconds),
                      double(std::max(N - int32_t(n), 0)) * double(mr.ms_per_sample) / 1000.0,
                      double(mr.ms_per_sample));
    } else if (mr.rendering) {
        // What is left is not known before a sample was timed.
        std::snprintf(status, sizeof status, "Elapsed: %.1fs", double(mr.elapsed_seconds));
    } else if (mr.completed && mr.save_ok) {
        std::snprintf(status, sizeof status, "Finished in %.1fs (%.1f ms/smp) -> %.*s", double(mr.elapsed_seconds),
                      double(mr.ms_per_sample), int(mr.saved_path.size()), mr.saved_path.data());
        *kind = Modal_Status_Kind::Finished;
    } else if (_start_refused(app)) {
        std::snprintf(status, sizeof status, "%s", mr.start_refusal.c_str());
        *kind = Modal_Status_Kind::Failed;
    } else if (mr.completed) {
        // The render ran but no file was written: never "Finished -> file".
        std::snprintf(status, sizeof status, "Rendered in %.1fs, not saved: %s", double(mr.elapsed_seconds),
                      mr.save_message.c_str());
        *kind = Modal_Status_Kind::Failed;
    } else {
        const Modal_Size size = modal_render_size(app);
        std::snprintf(status, sizeof status,
                      "Target: %dx%d  |  %d SPP  |  Shortcut: F12 saves instant viewport snapshot", int(size.width),
                      int(size.height), int(mr.target_spp));
    }
    return status;
}

std::string modal_render_waiting_text(const App_State* app) {
    if (!app->modal_render.rendering) return {};
    std::string files;
    // A reload of the package that is read or waits to be adopted counts as
    // the manifest waiting.
    const uint32_t bits = app->live_link_waiting | (app->live_link_reload ? lmk::CHANGE_MANIFEST : 0u);
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f)
        if (bits & lmk::watch_file_change_bit(f))
            files += (files.empty() ? "" : ", ") + std::string(lmk::WATCH_FILE_NAMES[f]);
    std::string text = files.empty() ? std::string() : files + " (live link)";
    const Waiting_Scene& w = app->waiting_scene;
    if (w.waiting) {
        const size_t slash = w.path.rfind('/');
        const std::string name = w.path.substr(slash == std::string::npos ? 0 : slash + 1);
        const std::string scene =
            w.empty ? std::string("a new empty scene") : name + (w.road == Scene_Road::Dropped ? " (dropped)" : " (opened)");
        text += (text.empty() ? "" : ", ") + scene;
    }
    return text;
}

using ui::wu::fill;
using ui::wu::fixed;

static bool _drag_int_field(ui::UI_Context* ctx, std::string_view id, int32_t* value, const char* format, float min,
                            float max) {
    float v = float(*value);
    if (!ui::drag_scalar(ctx, id, &v, format, fill(), 1, 4.0f, min, max, 1.0f, std::nullopt, true, 0)) return false;
    *value = int32_t(ui::round_half_away(std::clamp(v, min, max)));
    return true;
}

// A status of parts set "  |  " apart in lines no wider than `width`: as many
// parts on a line as fit, a part too long for a line of its own wrapped at
// its spaces (one line while the width is not known yet).
static std::vector<std::string> _status_lines(ui::UI_Context* ctx, std::string_view status, float width) {
    static constexpr std::string_view SEPARATOR = "  |  ";
    if (width <= 0 || ui::measure_text(&ctx->font, status).width <= width) return {std::string(status)};
    std::vector<std::string> packed;
    for (size_t at = 0; at <= status.size();) {
        const size_t end = std::min(status.find(SEPARATOR, at), status.size());
        const std::string_view part = status.substr(at, end - at);
        const std::string joined = packed.empty() ? std::string() : packed.back() + std::string(SEPARATOR) + std::string(part);
        if (!packed.empty() && ui::measure_text(&ctx->font, joined).width <= width)
            packed.back() = joined;
        else
            packed.emplace_back(part);
        at = end + SEPARATOR.size();
    }
    std::vector<std::string> lines;
    for (const std::string& p : packed)
        for (std::string& l : ui::wrap_label_lines(ctx, p, width)) lines.push_back(std::move(l));
    return lines;
}

// The status line under the bar, fitted to the dialog: a finished render
// names its file whole after as many of its folders as there is room for; a
// failure goes on as many lines as its reason needs; the others go whole on
// as many lines as their parts need.
static void _draw_modal_status(App_State* app, ui::UI_Context* ctx) {
    Modal_Status_Kind kind = Modal_Status_Kind::Plain;
    const std::string status = modal_render_status_text(app, &kind);
    const float green[4] = {0.4f, 0.92f, 0.52f, 1}, red[4] = {0.95f, 0.45f, 0.4f, 1};
    const uint32_t column = ui::column_begin(ctx, "ModalRenderStatus", fill(), ui::UI_Size{});
    const ui::Cache_Lookup last = ui::box_cache_lookup(ctx, ctx->boxes[column].id);
    const std::string_view path = app->modal_render.saved_path;
    if (kind == Modal_Status_Kind::Finished && status.ends_with(path)) {
        // The path after the words on their line, or, where the line is too
        // short for the whole path, on a line of its own below them.
        std::string head = status.substr(0, status.size() - path.size());
        const bool one_line = !last.found || ui::measure_text(&ctx->font, status).width <= last.entry.rect[2];
        if (!one_line) head.pop_back();
        ui::row_begin(ctx, "ModalRenderFinished", fill(), ui::UI_Size{}, 1);
        ui::label(ctx, head, fixed(std::ceil(ui::measure_text(&ctx->font, head).width)), {}, 0, green);
        if (one_line) ui::label_fitted(ctx, "##ModalRenderSavedPath", path, fill(), green, ui::Text_Cut::Start);
        ui::box_end(ctx);
        if (!one_line) ui::label_fitted(ctx, "##ModalRenderSavedPath", path, fill(), green, ui::Text_Cut::Start);
    } else if (kind == Modal_Status_Kind::Failed) {
        const float width = last.found ? last.entry.rect[2] : 0;
        int line = 0;
        for (const std::string& text : ui::wrap_label_lines(ctx, status, width)) {
            ui::push_id(ctx, std::to_string(line++));
            ui::label_fitted(ctx, "##ModalRenderStatusLine", text, fill(), red);
            ui::pop_id(ctx);
        }
    } else {
        // Its parts go whole on as many lines as the dialog's width needs.
        const float width = last.found ? last.entry.rect[2] : 0;
        int line = 0;
        for (const std::string& text : _status_lines(ctx, status, width)) {
            ui::push_id(ctx, std::to_string(line++));
            ui::label_fitted(ctx, "##ModalRenderStatusLine", text, fill());
            ui::pop_id(ctx);
        }
    }
    ui::box_end(ctx);
}

void _draw_modal_render_dialog(App_State* app, ui::UI_Context* ctx) {
    Modal_Render_State& mr = app->modal_render;
    if (!mr.open) return;
    if (ui::modal_begin(ctx, "Render Image", &mr.open, false, common::Src_Loc::current(), 540, 410)) {
        bool reset = false;
        const int32_t cameras = int32_t(app->scene_cameras.size());
        mr.camera_choice = std::clamp(mr.camera_choice, 0, cameras);
        std::vector<std::string> camera_labels{"Viewport Camera (Dynamic)"};
        for (size_t i = 0; i < app->scene_cameras.size(); ++i) camera_labels.push_back(scene_camera_label(app, i));
        std::vector<std::string_view> camera_items(camera_labels.begin(), camera_labels.end());
        ui::property_row_begin(ctx, "Camera", false, &reset, 130);
        int choice = mr.camera_choice;
        if (ui::dropdown(ctx, "ModalRenderCamDrop", camera_items.data(), int(camera_items.size()), &choice))
            mr.camera_choice = std::clamp(choice, 0, cameras);
        ui::property_row_end(ctx);

        char viewport_label[64];
        std::snprintf(viewport_label, sizeof viewport_label, "Viewport (%dx%d)", int(app->viewport_target.width),
                      int(app->viewport_target.height));
        const std::string_view res_items[5] = {viewport_label, "1080p Full HD (1920x1080)", "1440p QHD (2560x1440)",
                                               "4K UHD (3840x2160)", "Custom Resolution"};
        mr.resolution_choice = std::clamp(mr.resolution_choice, 0, 4);
        ui::property_row_begin(ctx, "Resolution", false, &reset, 130);
        int res = mr.resolution_choice;
        if (ui::dropdown(ctx, "ModalRenderResDrop", res_items, 5, &res)) mr.resolution_choice = std::clamp(res, 0, 4);
        ui::property_row_end(ctx);

        if (mr.resolution_choice == 4) {
            ui::property_row_begin(ctx, "Custom Size", false, &reset, 130);
            _drag_int_field(ctx, "##ModalCustomW", &mr.custom_width, "W: %d px", 16, 8192);
            _drag_int_field(ctx, "##ModalCustomH", &mr.custom_height, "H: %d px", 16, 8192);
            ui::property_row_end(ctx);
        }
        ui::property_row_begin(ctx, "Target Samples", false, &reset, 130);
        _drag_int_field(ctx, "##ModalTargetSPP", &mr.target_spp, "%d SPP", 1, 65536);
        ui::property_row_end(ctx);

        mr.output_format = mr.output_format >= 1 ? 1 : 0;
        const std::string_view fmt_items[2] = {"PNG (8-bit Tonemapped)", "EXR (32-bit Linear HDR)"};
        ui::property_row_begin(ctx, "Output Format", false, &reset, 130);
        int fmt = mr.output_format;
        if (ui::dropdown(ctx, "ModalRenderFmtDrop", fmt_items, 2, &fmt)) {
            mr.output_format = fmt >= 1 ? 1 : 0;
            _modal_render_sync_extension(app);
        }
        ui::property_row_end(ctx);

        ui::property_row_begin(ctx, "Output Path", false, &reset, 130);
        if (mr.path_edit != _path(mr) && ctx->focus_id == 0) mr.path_edit.assign(_path(mr));
        // The field takes longer text than the path holds, so an over-long
        // path is refused with a message instead of being cut.
        // Shown from its end while not edited: the file name stays in view.
        if (ui::input_text(ctx, "##ModalOutputPath", &mr.path_edit, 4096, "lumarek_render.png", ui::Ellipsis_Start))
            modal_render_set_path(&mr, mr.path_edit, false);
        if (ui::button(ctx, "Browse...", fixed(80), fixed(24))) {
            const char* ext = mr.output_format == 1 ? "exr" : "png";
            std::string proposed;
            if (mr.output_path_len == 0) {
                proposed = std::string("lumarek_render.") + ext;
            } else {
                std::string_view p = _path(mr);
                size_t slash = p.rfind('/');
                proposed.assign(slash == std::string_view::npos ? p : p.substr(slash + 1));
            }
            const std::string_view extension[1] = {ext};
            app_begin_file_dialog(app, File_Request::Render_Output,
                                  {.kind = platform::Dialog_Kind::Save,
                                   .title = "Save Rendered Image",
                                   .default_name = proposed,
                                   .extensions = extension});
        }
        ui::property_row_end(ctx);
        if (!mr.path_message.empty()) {
            const float red[4] = {0.95f, 0.45f, 0.4f, 1};
            ui::label(ctx, mr.path_message, {}, {}, 0, red);
        }

        ui::divider(ctx);
        float fraction = 0;
        const std::string progress = modal_render_progress_text(app, &fraction);
        ui::progress_bar(ctx, fraction, progress);
        _draw_modal_status(app, ctx);
        // The saved image shows one scene: what would change it waits, and
        // the user sees what.
        if (const std::string waiting = modal_render_waiting_text(app); !waiting.empty()) {
            const float amber[4] = {0.95f, 0.75f, 0.35f, 1};
            ui::label(ctx, "Waiting until this render ends:", {}, {}, 0, amber);
            ui::label_fitted(ctx, "##ModalRenderWaiting", waiting, fill(), amber);
        }

        ui::box_begin(ctx, "###ModalRenderSpacer", 0);
        ctx->boxes[ctx->current_box].size[1] = fill();
        ui::box_end(ctx);
        ui::row_begin(ctx, "ModalRenderActions", fill(), ui::UI_Size{}, 1, 0, 0, 8);
        ui::box_begin(ctx, "###ModalRenderActionsSpacer", 0);
        ctx->boxes[ctx->current_box].size[0] = fill();
        ui::box_end(ctx);
        if (mr.rendering) {
            if (!mr.stopping && ui::button(ctx, "Cancel Render", fixed(130), fixed(28))) _modal_render_cancel(app);
        } else {
            if (ui::button(ctx, mr.completed ? "Render Again" : "Start Render", fixed(130), fixed(28)) &&
                app->scene_gpu_loaded)
                _modal_render_start(app);
            if (ui::button(ctx, "Close", fixed(90), fixed(28))) {
                _modal_render_destroy_target(app);
                mr.open = false;
                app_release_modal(ctx);
            }
        }
        ui::box_end(ctx);  // actions
        ui::box_end(ctx);  // content
        ui::box_end(ctx);  // card
    }
    if (!mr.open && ctx->modal_open_flag == &mr.open) app_release_modal(ctx);
}

}  // namespace test
