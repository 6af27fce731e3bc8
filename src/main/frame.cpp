// The frame driver: one call does the per-frame work of the program in a
// fixed order (later steps read what earlier ones wrote), and the viewport
// image output that the exit path and the shortcuts use.
//
// Interface input: the platform's events reach the interface through
// `ui::platform_input_to_ui`; key presses are shown to the shortcut table
// first (`handle_key_down`), while they still wait in the event ring.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <span>
#include <vector>

#include <immintrin.h>
#include <malloc.h>

#include "common/assert.h"
#include "common/cpu.h"
#include "common/file_problem.h"
#include "common/format.h"
#include "common/memory.h"
#include "image/exr_writer.h"
#include "image/png_writer.h"
#include "logging/logger.h"
#include "logging/unlocked.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"
#include "ui/platform_input.h"

namespace test {

using logging::Category;

App_State* g_app_state = nullptr;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const gpu_scene::Camera* app_active_camera(const App_State* app) {
    if (app->free_camera || app->scene_cameras.empty()) return &app->viewport_camera.camera;
    size_t i = size_t(std::clamp<int64_t>(app->active_scene_camera, 0, int64_t(app->scene_cameras.size()) - 1));
    return &app->scene_cameras[i];
}

renderer::Render_Settings default_render_settings(const App_Options& options) {
    renderer::Render_Settings s{};
    s.integrator.samples_per_pixel = 5000;
    s.integrator.use_light_tree = true;
    s.integrator.max_bounces = 12;
    s.integrator.rr_min_bounces = 3;
    s.integrator.transparent_shadow_steps = 4;
    s.integrator.clamp_radiance = 0.0f;
    s.film.tonemap_mode = Tonemap_Mode::Linear;
    s.film.postprocess_quality = Postprocess_Quality::Auto_Interactive;
    s.film.hdr_viewport = true;
    s.film.exposure_ev = 0.0f;
    s.film.gamma = 2.2f;
    s.film.contrast = 1.0f;
    s.film.saturation = 1.0f;
    s.overlays.debug_mode = options.debug_render;
    s.overlays.show_ground_grid = true;
    s.overlays.selected_instance_id = 0;
    s.overlays.selected_submesh_id = 0;
    // A sample target above the settings' own would never be reached: the
    // loop would wait for samples the settings never start.
    if (options.target_spp > 0 && uint32_t(options.target_spp) > s.integrator.samples_per_pixel)
        s.integrator.samples_per_pixel = uint32_t(options.target_spp);
    return s;
}

float frame_dt(int64_t last, int64_t now) {
    if (last == 0) return 0.016f;
    double dt = double(now - last) * 1e-9;
    if (dt > 0.1 || dt <= 0.0) return 0.016f;
    return float(dt);
}

Viewport_Size_Request viewport_size_request(float w, float h, int32_t mode, uint32_t option_width,
                                            uint32_t option_height, const uint32_t current[2]) {
    Viewport_Size_Request r;
    const float aspect = 1.7777778f;
    auto fit = [&]() {
        if (h < w / aspect) w = h * aspect;
        else h = w / aspect;
    };
    auto at_least_16 = [](float v) {
        uint32_t t = v > 0 ? uint32_t(v) : 0;
        return t < 17 ? 16u : t;
    };
    if (mode == int32_t(Viewport_Mode::Fixed_720p)) {
        fit();
        r.target[0] = 1280;
        r.target[1] = 720;
    } else if (mode == int32_t(Viewport_Mode::Fit_16_9)) {
        fit();
        r.target[0] = at_least_16(w);
        r.target[1] = at_least_16(h);
    } else if (mode == int32_t(Viewport_Mode::Fill_Panel)) {
        r.target[0] = at_least_16(w);
        r.target[1] = at_least_16(h);
    } else {
        r.target[0] = current[0];
        r.target[1] = current[1];
    }
    r.shown[0] = w;
    r.shown[1] = h;
    if (option_width >= 17) r.target[0] = option_width;
    if (option_height >= 17) r.target[1] = option_height;
    return r;
}

bool click_exceeds_drag_distance(const float press[2], const float now[2]) {
    float dx = now[0] - press[0], dy = now[1] - press[1];
    return std::sqrt(dx * dx + dy * dy) > 3.5f;
}

// ---------------------------------------------------------------------------
// Pieces of the frame.

// The window view's size in points (the option size without a swapchain).
static void _view_size(const App_State* app, float* w, float* h) {
    *w = app->options.window_width;
    *h = app->options.window_height;
    if (app->swapchain.layer) rhi::swapchain_get_drawable_size_logical(&app->swapchain, w, h);
}

static constexpr int64_t TARGET_RETRY_NS = 1'000'000'000;

static void _resize_viewport_target(App_State* app) {
    float w, h;
    _view_size(app, &w, &h);
    // The "Viewport" panel below its tab bar and the bar's divider; without
    // one, the window's content below the menu bar.
    float pw = w, ph = std::max(h - 48.0f, 64.0f);
    const ui::Dock_Node* leaf = find_dock_node_by_tab(app->dock_space.root, "Viewport");
    if (leaf && leaf->rect[2] > 0 && leaf->rect[3] > 0) {
        const float bar = app->ui.theme.tab_bar_height + 1.0f;
        pw = std::min(std::max(leaf->rect[2], 16.0f), w);
        ph = std::min(std::max(leaf->rect[3] - bar, 64.0f), h - bar);
    }
    const uint32_t current[2] = {app->viewport_target.width, app->viewport_target.height};
    Viewport_Size_Request req = viewport_size_request(pw, ph, int32_t(app->viewport_mode), app->options.viewport_width,
                                                      app->options.viewport_height, current);
    app->viewport_size[0] = req.shown[0];
    app->viewport_size[1] = req.shown[1];
    if (req.target[0] == current[0] && req.target[1] == current[1]) return;
    // Without kernels there is nothing to render into a target.
    if (!app->renderer.initialized) return;
    // A size the device just refused is asked for again after a while, not
    // every frame (each try costs the frame its queues' idle wait).
    const uint32_t* refused = app->viewport_target_refused;
    if (refused[0] == req.target[0] && refused[1] == req.target[1] &&
        monotonic_ns() - app->viewport_target_refused_ns < TARGET_RETRY_NS)
        return;
    rhi::Texture_Format format = app->viewport_target.format;
    if (format == rhi::Texture_Format::Undefined) format = rhi::Texture_Format::RGBA16_Float;
    if (app->render_queue.queue) rhi::queue_wait_idle(&app->render_queue);
    if (app->ui_queue.queue) {
        rhi::queue_wait_idle(&app->ui_queue);
        if (app->viewport_target.residency_set.handle)
            rhi::queue_remove_residency_set(&app->ui_queue, app->viewport_target.residency_set);
    }
    if (app->viewport_target.width) renderer::render_target_wait_idle(&app->viewport_target);
    LMK_ASSERT(app->render_queue.queue, "Queue is invalid");
    rhi::queue_wait_idle(&app->render_queue);
    if (app->viewport_target.residency_set.handle)
        rhi::queue_remove_residency_set(&app->render_queue, app->viewport_target.residency_set);
    renderer::render_target_destroy(&app->viewport_target);
    renderer::Render_Target t;
    const Step_Memory memory;
    if (renderer::render_target_create(&app->renderer, req.target[0], req.target[1], format, &t) !=
        renderer::Render_Error::None) {
        app->viewport_target_refused[0] = req.target[0];
        app->viewport_target_refused[1] = req.target[1];
        app->viewport_target_refused_for_memory = memory.ran_out();
        app->viewport_target_refused_ns = monotonic_ns();
        return;  // asked for again: the sizes still differ
    }
    app->viewport_target_refused[0] = app->viewport_target_refused[1] = 0;
    app->viewport_target = std::move(t);
    // Work submitted so far wrote the old target: the shown image stays
    // until the new one has a sample.
    app->viewport_image_pending = false;
    rhi::queue_add_residency_set(&app->render_queue, app->viewport_target.residency_set);
    if (app->ui_queue.queue) rhi::queue_add_residency_set(&app->ui_queue, app->viewport_target.residency_set);
    app_reset_viewport_accumulation(app);
}

std::string app_viewport_target_problem(const App_State* app) {
    const uint32_t* size = app->viewport_target_refused;
    if (app->viewport_target.width != 0 || size[0] == 0) return {};
    const std::string what = common::format("the viewport's %dx%d render target could not be made, so nothing can "
                                            "be rendered",
                                            int(size[0]), int(size[1]));
    if (app->viewport_target_refused_for_memory) return "Out of memory: " + what;
    return "T" + what.substr(1);
}

void app_lay_out_viewport(App_State* app) {
    float w, h;
    _view_size(app, &w, &h);
    if (app->ui_ready && w > 0 && h > 0) {
        app->ui.display_size[0] = w;
        app->ui.display_size[1] = h;
        app->ui.dt = 0.016f;
        app_build_interface(app);
        common::temp_free_all();
    }
    _resize_viewport_target(app);
}

static void _fold_sample_time(App_State* app) {
    Frame_Stats& st = app->frame_stats;
    if (!st.sample_timing_pending) return;
    st.sample_timing_pending = false;
    st.window_samples++;
    float ms = float(double(monotonic_ns() - st.sample_start_time) * 1e-6);
    st.ms_per_sample = st.ms_per_sample > 0 ? st.ms_per_sample * 0.8f + ms * 0.2f : ms;
}

// Copies the target's image to the one the viewport canvas shows, once no
// work writes it any more and something was written since the last copy (or
// nothing was ever shown). The shown image takes the target's size here, so
// after a resize the previous image stays up until the new one is finished.
// Rows [y0, y1) of `to` (RGBA16_Float) stretched from `from` (the same) as
// the interface's linear sampler draws an image over a box of `to`'s size:
// each texel the blend at its centre's place in `from`, texel centres at
// half-integers, the edges clamped.
__attribute__((target("avx,f16c"))) static void _stretch_rows_f16c(const Lmk_Texture_View& from,
                                                                   const Lmk_Texture_View& to) {
    const uint32_t sw = from.width, sh = from.height, dw = to.width, dh = to.height;
    std::vector<uint32_t> xs(size_t(dw) * 2);
    std::vector<float> fxs(dw);
    for (uint32_t x = 0; x < dw; ++x) {
        const float p = (float(x) + 0.5f) / float(dw) * float(sw) - 0.5f;
        const float f = std::floor(p);
        const int32_t x0 = int32_t(f);
        xs[2 * x] = uint32_t(std::clamp<int32_t>(x0, 0, int32_t(sw) - 1));
        xs[2 * x + 1] = uint32_t(std::clamp<int32_t>(x0 + 1, 0, int32_t(sw) - 1));
        fxs[x] = p - f;
    }
    for (uint32_t y = 0; y < dh; ++y) {
        const float p = (float(y) + 0.5f) / float(dh) * float(sh) - 0.5f;
        const float f = std::floor(p);
        const int32_t y0 = int32_t(f);
        const uint16_t* r0 =
            (const uint16_t*)(from.data + uint64_t(std::clamp<int32_t>(y0, 0, int32_t(sh) - 1)) * from.row_pitch);
        const uint16_t* r1 =
            (const uint16_t*)(from.data + uint64_t(std::clamp<int32_t>(y0 + 1, 0, int32_t(sh) - 1)) * from.row_pitch);
        const __m128 fy = _mm_set1_ps(p - f);
        uint16_t* out = (uint16_t*)(to.data + uint64_t(y) * to.row_pitch);
        for (uint32_t x = 0; x < dw; ++x) {
            const uint32_t a = xs[2 * x] * 4, b = xs[2 * x + 1] * 4;
            const __m128 fx = _mm_set1_ps(fxs[x]);
            const __m128 t0 = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(r0 + a)));
            const __m128 t1 = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(r0 + b)));
            const __m128 b0 = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(r1 + a)));
            const __m128 b1 = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(r1 + b)));
            const __m128 top = _mm_add_ps(t0, _mm_mul_ps(_mm_sub_ps(t1, t0), fx));
            const __m128 bottom = _mm_add_ps(b0, _mm_mul_ps(_mm_sub_ps(b1, b0), fx));
            const __m128 c = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), fy));
            _mm_storel_epi64((__m128i*)(out + 4 * size_t(x)), _mm_cvtps_ph(c, _MM_FROUND_TO_NEAREST_INT));
        }
    }
}

// Keeps the stretched copy of the shown image (`viewport_stretched`) for a
// canvas the image does not fit a texel to a point: made again when the
// image changed (`image_changed`) or the canvas's size did; none where the
// image fits, or where it cannot be made (the canvas then samples the image).
static void _keep_viewport_stretch(App_State* app, bool image_changed) {
    const rhi::_Texture& shown = app->viewport_display;
    rhi::_Texture& stretched = app->viewport_stretched;
    const float cw = app->viewport_size[0], ch = app->viewport_size[1];
    const bool fits = std::fabs(cw - float(shown.width)) < 1.0f && std::fabs(ch - float(shown.height)) < 1.0f;
    const uint32_t w = cw >= 1.0f ? uint32_t(cw) : 0u, h = ch >= 1.0f ? uint32_t(ch) : 0u;
    const bool wanted = shown.texture && !fits && w > 0 && h > 0 && shown.format == rhi::Texture_Format::RGBA16_Float &&
                        common::cpu_features().f16c;
    uint32_t* from = app->viewport_stretched_from;
    if (!wanted) {
        rhi::destroy_texture(&stretched);
        rhi::destroy_texture_heap(&app->viewport_stretched_heap);
        from[0] = from[1] = 0;
        return;
    }
    if (!image_changed && stretched.texture && from[0] == w && from[1] == h) return;
    if (!stretched.texture || stretched.width != w || stretched.height != h) {
        // The interface queue is idle between frames: nothing reads it now.
        rhi::destroy_texture(&stretched);
        rhi::destroy_texture_heap(&app->viewport_stretched_heap);
        from[0] = from[1] = 0;
        rhi::Texture_Desc d;
        d.width = w;
        d.height = h;
        d.format = shown.format;
        d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
        const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&app->device, d);
        if (info.error != 0 ||
            rhi::create_texture_heap(&app->device, info.size, false, &app->viewport_stretched_heap))
            return;
        if (rhi::create_placed_texture(&app->device, &app->viewport_stretched_heap, 0, &d, &stretched) != 0) {
            rhi::destroy_texture_heap(&app->viewport_stretched_heap);
            return;
        }
    }
    _stretch_rows_f16c(shown.texture->view, stretched.texture->view);
    rhi::texture_note_written(stretched.texture);
    from[0] = w, from[1] = h;
}

static void _publish_viewport_image(App_State* app) {
    renderer::Render_Target& t = app->viewport_target;
    if (t.width == 0 || !t.texture.texture || t.in_flight) return;
    rhi::_Texture& shown = app->viewport_display;
    if (shown.texture && !app->viewport_image_pending) {
        _keep_viewport_stretch(app, false);
        return;
    }
    if (!shown.texture || shown.width != t.width || shown.height != t.height || shown.format != t.format) {
        // The interface queue is idle between frames: nothing reads it now.
        rhi::destroy_texture(&shown);
        rhi::destroy_texture_heap(&app->viewport_display_heap);
        rhi::Texture_Desc d;
        d.width = t.width;
        d.height = t.height;
        d.format = t.format;
        d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
        const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&app->device, d);
        if (info.error != 0 || rhi::create_texture_heap(&app->device, info.size, false, &app->viewport_display_heap))
            return;
        if (rhi::create_placed_texture(&app->device, &app->viewport_display_heap, 0, &d, &shown) != 0) {
            rhi::destroy_texture_heap(&app->viewport_display_heap);
            return;
        }
    }
    rhi::texture_copy_data(&shown, t.texture);
    app->viewport_image_pending = false;
    if (t.sample_count > 0) app->viewport_image_current = true;
    _keep_viewport_stretch(app, true);
}

void app_destroy_viewport_display(App_State* app) {
    rhi::destroy_texture(&app->viewport_stretched);
    rhi::destroy_texture_heap(&app->viewport_stretched_heap);
    app->viewport_stretched_from[0] = app->viewport_stretched_from[1] = 0;
    rhi::destroy_texture(&app->viewport_display);
    rhi::destroy_texture_heap(&app->viewport_display_heap);
    app->viewport_image_pending = false;
}

// The sample count the viewport stops at: the run's own target (LUMAREK_SPP)
// where it has one, else the settings'.
static int _viewport_sample_goal(const App_State* app) {
    const int spp = int(app->render_settings.integrator.samples_per_pixel);
    return app->options.target_spp >= 1 ? std::min(app->options.target_spp, spp) : spp;
}

// One line when path tracing starts, then at most one progress line a second
// (and the last sample), whether the samples are booked by polling or by a
// headless run waiting on each one.
static void _log_sample_progress(App_State* app) {
    const renderer::Render_Target& t = app->viewport_target;
    Frame_Stats& st = app->frame_stats;
    const int n = int(t.sample_count);
    const int total = _viewport_sample_goal(app);
    const int64_t now = monotonic_ns();
    if (n == 1) {
        logging::info(Category::Renderer, "Wavefront path tracing started (%dx%d, target %d SPP)", int(t.width),
                      int(t.height), total);
        st.progress_log_time = now;
    } else if (n == total || now - st.progress_log_time >= 1000000000) {
        const double ms = double(st.ms_per_sample);
        const double left_s = total > n ? double(total - n) * ms * 1e-3 : 0.0;
        logging::info(Category::Renderer, "Render progress: sample %d / %d (%.1f%%, %.1f ms/smp, %.1f s left)", n,
                      total, total > 0 ? double(n) / double(total) * 100.0 : 0.0, ms, left_s);
        st.progress_log_time = now;
    }
    if (logging::get_category_verbosity(Category::Renderer) == logging::Verbosity::Exhaustive)
        logging::trace(Category::Renderer, "Completed path tracing sample %d / %d (%.2f ms)", n, total,
                       double(st.ms_per_sample));
}

static void _book_viewport_sample(App_State* app) {
    renderer::Render_Target& t = app->viewport_target;
    if (!t.in_flight) return;
    uint32_t before = t.sample_count;
    uint32_t poll = renderer::render_target_poll_async(&t);
    if (poll == renderer::POLL_RUNNING) return;
    if (poll != renderer::POLL_FREE_NEW_SAMPLE || t.sample_count == before) return;
    _fold_sample_time(app);
    _log_sample_progress(app);
}

static void _act_on_changes(App_State* app, bool viewport_busy) {
    // A running final render shares the renderer and the scene: the
    // viewport waits.
    if (viewport_busy || app->modal_render.rendering) return;
    renderer::Settings_Change taken = app->pending_changes;
    app->pending_changes = 0;
    // Kernels that serve the settings: after a change of the compiled-in
    // switches that the active ones lack, samples wait for their build.
    bool kernels_ready = true;
    if (app->scene_gpu_loaded) {
        renderer::Kernel_Specialization_Key key =
            renderer::renderer_build_specialization_key(app->render_settings, app->scene_gpu);
        bool current = !(taken & renderer::SETTINGS_SPECIALIZE) && app->renderer.specialized_active &&
                       app->renderer.active_key == key;
        // While the active kernels serve the key, its own compile waits for
        // the target's first sample: on few processors it would take half of
        // them from the image the user is waiting for.
        // Nor while a reload of the live-link package is under way: the
        // kernels would be thrown away with the scene it replaces.
        if (!current)
            renderer::renderer_update_specialized_pipelines(&app->renderer, app->render_settings, &app->scene_gpu,
                                                            app->viewport_target.sample_count > 0 &&
                                                                !app->live_link_reload);
        kernels_ready = renderer::renderer_serves(app->renderer, key);
    }
    if (taken & renderer::SETTINGS_RESET_ACCUM) {
        app_reset_viewport_accumulation(app);
        app->frame_stats.sample_timing_pending = false;
        app->frame_stats.window_samples = 0;
        app->frame_stats.window_start = monotonic_ns();
    }
    renderer::Render_Target& t = app->viewport_target;
    // An empty target (a failed re-creation) takes no work.
    if (t.width == 0) return;
    // (A refused sample is acted on at the start of the next frame.)
    if (app->scene_gpu_loaded && kernels_ready && !app->samples_held_for_memory && !t.sample_out_of_memory &&
        t.sample_count < app->render_settings.integrator.samples_per_pixel) {
        renderer::render_sample_async(&app->renderer, &app->render_queue, &app->compute_cmd_pool, app->scene_gpu, &t,
                                      app_active_camera(app), app->render_settings);
        app->viewport_image_pending = true;
        app->frame_stats.sample_start_time = monotonic_ns();
        app->frame_stats.sample_timing_pending = true;
        if (app->options.benchmark || app->options.capture_viewport) {
            uint32_t before = t.sample_count;
            renderer::render_target_wait_idle(&t);
            if (t.sample_count != before) {
                _fold_sample_time(app);
                _log_sample_progress(app);
            }
        }
        if (app->options.capture_viewport) {
            rhi::cmd_pool_reset(&app->compute_cmd_pool);
            rhi::_Cmd_Buffer cmd;
            if (rhi::cmd_buffer_begin(&app->compute_cmd_pool, &cmd) != 0) return;
            renderer::render_target_record_readback(&cmd, t);
            rhi::cmd_buffer_end(&cmd);
            rhi::queue_submit_and_wait(&app->render_queue, &cmd);
            rhi::Heap_Bytes bytes = rhi::read_gpu_heap_bytes(t.readback_heap, common::temp_allocator());
            if (!bytes.ok) return;
            renderer::Readback_Rgba8 px = renderer::convert_readback_to_rgba8(t, bytes.bytes, common::temp_allocator());
            if (px.ok) image::write_png_rgba("output_viewport.png", t.width, t.height, px.pixels);
        }
    } else if (app->scene_gpu_loaded && (taken & renderer::SETTINGS_RESOLVE_ONLY) && t.sample_count > 0) {
        rhi::cmd_pool_reset(&app->compute_cmd_pool);
        rhi::_Cmd_Buffer cmd;
        if (rhi::cmd_buffer_begin(&app->compute_cmd_pool, &cmd) != 0) return;
        rhi::cmd_begin_compute_pass(&cmd, "Resolve Film & Overlays");
        renderer::render_resolve_only(&app->renderer, &cmd, app->scene_gpu, &t, app_active_camera(app),
                                      app->render_settings);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&app->render_queue, &cmd);
        app->viewport_image_pending = true;
    }
}

static void _clear_click(App_State* app) { app->click_pending = app->click_dragged = app->click_additive = false; }

Viewport_Pick viewport_click_step(App_State* app, const ui::UI_Context* ctx) {
    Viewport_Pick pick;
    const bool popup_open = ctx->popup_stack_len > 0;
    const bool modal_open = ctx->modal_id != 0;
    const bool shift = (ctx->modifiers & ui::Mod_Shift) != 0;
    const float mouse[2] = {ctx->mouse_pos[0], ctx->mouse_pos[1]};
    // Nothing drawn over the viewport passes a press through to it, and the
    // press that closes the node editor's search popup closes it alone, as
    // with the toolkit's popups.
    const int32_t m = app->editor_material_index;
    const bool editor_popup_open = m >= 0 && size_t(m) < app->material_graph_uis.size() &&
                                   app->material_graph_uis[size_t(m)].add_node_open;
    if (ctx->buttons_pressed & ui::Button_Left) {
        if (app->mouse_over_viewport && !popup_open && !modal_open && !editor_popup_open && ctx->active_id == 0 &&
            !ui::point_covered(ctx, mouse[0], mouse[1])) {
            app->click_pending = true;
            app->click_position[0] = mouse[0];
            app->click_position[1] = mouse[1];
            app->click_dragged = false;
            app->click_additive = shift;
        } else {
            _clear_click(app);
        }
    }
    if ((ctx->buttons_down & ui::Button_Left) && app->click_pending &&
        click_exceeds_drag_distance(app->click_position, mouse))
        app->click_dragged = true;
    if (ctx->buttons_released & ui::Button_Left) {
        // A press and its release within one frame still see the release
        // position against the press.
        if (app->click_pending && click_exceeds_drag_distance(app->click_position, mouse)) app->click_dragged = true;
        if (app->click_pending && app->mouse_over_viewport && !app->click_dragged && !popup_open && !modal_open) {
            pick.pick = true;
            pick.additive = shift || app->click_additive;
            pick.position[0] = app->click_position[0];
            pick.position[1] = app->click_position[1];
        }
        _clear_click(app);
    }
    return pick;
}

// Events the interface does not take: quit and close requests end the run.
static void _other_event(const platform::Event& e, void* user_data) {
    auto* app = static_cast<App_State*>(user_data);
    if (e.kind == platform::Event_Kind::Quit_Requested || e.kind == platform::Event_Kind::Window_Close_Requested ||
        e.kind == platform::Event_Kind::Quit) {
        app->window.state = platform::Window_State::Close_Requested;
        app->platform.running = false;
    }
}

// While a file dialog runs the window is held for it: its events are read
// here and not handed on, except Escape, which closes the dialog, and the
// requests to quit.
static void _drain_while_file_dialog(App_State* app) {
    platform::Event e;
    while (platform::pop_event(&app->platform, &e)) {
        if (e.kind == platform::Event_Kind::Key_Down && e.payload.key.key == platform::Key::Escape)
            app_cancel_file_dialog(app);
        _other_event(e, app);
    }
}

// The shortcut table sees every key press of the frame's events first, in
// order (the events after a button edge wait for the next frame).
static void _dispatch_key_presses(App_State* app) {
    const platform::Platform& p = app->platform;
    const uint32_t count = ui::frame_event_count(&p, app->ui.mouse_pos);
    for (uint32_t i = 0; i < count; ++i) {
        const platform::Event& e = p.events[(p.event_read + i) % platform::EVENT_RING_SIZE];
        if (e.kind == platform::Event_Kind::Key_Down) handle_key_down(app, e.payload.key);
    }
}

static bool _key_held(const App_State* app, platform::Key k) { return app->platform.keys_down.test(size_t(k)); }

// Interface time and focus, events, interface input, viewport hover and
// picking, camera motion. False when the view has no size: the frame then
// draws nothing (its events were consumed).
static bool _interface_input(App_State* app, float dt) {
    ui::UI_Context* ctx = &app->ui;
    ctx->dt = dt;
    // A running file dialog holds the window: no input counts, as without focus.
    const bool dialog = app_file_dialog_running(app);
    const bool focused = app->window_created && app->platform.focused && !dialog;

    // Events.
    const uint8_t held_before = ctx->buttons_down;
    if (focused) _dispatch_key_presses(app);
    if (dialog)
        _drain_while_file_dialog(app);
    else
        ui::platform_input_to_ui(ctx, &app->platform, _other_event, app);
    // The pointer where this frame's events leave it.
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    app->mouse_over_node_editor =
        mouse_over_dock_tab(ctx, find_dock_node_by_tab(app->dock_space.root, "Shader Node Editor"),
                            "Shader Node Editor", mx, my);
    if (!focused) {
        // Without focus keys, characters, wheel and buttons do not count.
        ctx->key_events.clear();
        ctx->chars.clear();
        ctx->scroll_delta[0] = ctx->scroll_delta[1] = 0;
        ctx->scroll_precise = false;
        ctx->pinch = 0;
        ctx->buttons_released = held_before;
        ctx->buttons_down = ctx->buttons_pressed = 0;
        _clear_click(app);
    }
    float w, h;
    _view_size(app, &w, &h);
    if (w <= 0 || h <= 0) return false;
    ctx->display_size[0] = w;
    ctx->display_size[1] = h;
    // A press ends its frame's events: the motion before it moved no camera.
    float cam_dx = 0, cam_dy = 0;
    if (focused && !ctx->buttons_pressed)
        cam_dx = mx - app->last_mouse_position[0], cam_dy = my - app->last_mouse_position[1];
    app->last_mouse_position[0] = mx;
    app->last_mouse_position[1] = my;

    // Viewport hover and picking.
    ui::Dock_Node* leaf = find_dock_node_by_tab(app->dock_space.root, "Viewport");
    if (leaf && leaf->rect[2] > 0) {
        app->mouse_over_viewport = mouse_over_dock_tab(ctx, leaf, "Viewport", mx, my);
    } else if (!leaf && app->dock_space.root) {
        const float* r = app->dock_space.root->rect;
        app->mouse_over_viewport =
            mx >= r[0] && mx <= r[0] + r[2] && my >= r[1] + ctx->theme.tab_bar_height && my <= r[1] + r[3];
    } else {
        app->mouse_over_viewport = false;
    }
    const Viewport_Pick pick = viewport_click_step(app, ctx);
    if (pick.pick) _handle_viewport_object_pick(app, leaf, pick.additive, pick.position[0], pick.position[1]);
    const bool popup_open = ctx->popup_stack_len > 0;
    const bool modal_open = ctx->modal_id != 0;
    const bool shift = (ctx->modifiers & ui::Mod_Shift) != 0;

    // Camera. (A free camera made before the scene's ray query was built is
    // aimed once the query is there; before a gesture moves it, at once.)
    app->camera_interacting = false;
    app_viewport_aim_when_ready(app, false);
    if (app->mouse_over_viewport && app->free_camera && !popup_open && !modal_open) {
        using K = platform::Key;
        Camera_Input in;
        in.dt = dt;
        in.dx = cam_dx;
        in.dy = cam_dy;
        in.buttons = ctx->buttons_down;
        in.click_dragged = app->click_dragged;
        in.scroll_x = ctx->scroll_delta[0];
        in.scroll_y = ctx->scroll_delta[1];
        in.trackpad = ctx->scroll_precise;
        in.pinch = std::fabs(ctx->pinch) > 1e-5f ? ctx->pinch : 0.0f;
        // A text field that holds the keyboard (a typed slider value, a card's
        // field, a hex colour, the add-node search) takes the letters alone:
        // no held key flies the camera while one is focused.
        if (focused && !app_is_typing(app, ctx)) {
            in.forward = _key_held(app, K::W) || _key_held(app, K::Up);
            in.back = _key_held(app, K::S) || _key_held(app, K::Down);
            in.right = _key_held(app, K::D) || _key_held(app, K::Right);
            in.left = _key_held(app, K::A) || _key_held(app, K::Left);
            in.up = _key_held(app, K::Space) || _key_held(app, K::E);
            in.down = _key_held(app, K::Q) || _key_held(app, K::C);
            in.shift = shift || _key_held(app, K::Left_Shift) || _key_held(app, K::Right_Shift);
        }
        if (app->viewport_aim_pending) {
            Viewport_Camera trial = app->viewport_camera;
            if (viewport_camera_apply_input(&trial, in)) app_viewport_aim_when_ready(app, true);
        }
        if (viewport_camera_apply_input(&app->viewport_camera, in)) {
            viewport_camera_update_gpu_transform(&app->viewport_camera);
            app_reset_viewport_accumulation(app);
            app->pending_changes |= renderer::SETTINGS_RESET_ACCUM;
            app->camera_interacting = true;
        } else {
            app->camera_interacting =
                (ctx->buttons_down & (ui::Button_Right | ui::Button_Middle)) != 0 || app->click_dragged;
        }
    }
    app_note_scene_camera_drag(app, ctx, cam_dx != 0 || cam_dy != 0);
    return true;
}

static std::string _samples_held_text(const uint32_t size[2]) {
    return common::format("Out of memory while rendering: a sample of the viewport's %dx%d image could not be made, "
                          "so sampling has stopped; the scene and its edits are kept. A smaller viewport (or "
                          "viewport mode) needs less memory: sampling starts again when the view, a setting, a "
                          "material or the viewport's size changes",
                          int(size[0]), int(size[1]));
}

std::string app_samples_held_problem(const App_State* app) {
    return app->samples_held_for_memory ? _samples_held_text(app->samples_held_size) : std::string();
}

// A viewport sample the memory could not hold is refused as a texture or an
// upload is, and the user's work stays: the scene and its unsaved edits are
// kept, the image stops where it was and no sample is asked for until the
// user acts; the viewport says why and what helps. What the sample's work
// took and let go of goes back to the system.
static void _refuse_render_for_memory(App_State* app) {
    renderer::Render_Target& t = app->viewport_target;
    if (!t.sample_out_of_memory) return;
    t.sample_out_of_memory = false;
    app->samples_held_for_memory = true;
    app->samples_held_size[0] = t.width;
    app->samples_held_size[1] = t.height;
    logging::error(Category::Renderer, "%s", _samples_held_text(app->samples_held_size));
    malloc_trim(0);
}

// ---------------------------------------------------------------------------
// The frame.

void render_frame(App_State* app) {
    if (app->in_render_frame) return;
    app->in_render_frame = true;
    const int64_t now = monotonic_ns();

    // Dropped file.
    platform::Path_Result dropped = platform::pop_dropped_file(&app->platform, common::temp_allocator());
    if (dropped.ok) {
        logging::info(Category::Platform, "Loading dropped scene: %s", std::string_view(dropped.path));
        app_load_scene_from_path(app, dropped.path, app->allocator, Scene_Road::Dropped);
    }
    app_open_waiting_scene(app);
    _refuse_render_for_memory(app);

    // A file dialog's answer.
    app_poll_file_dialog(app);

    // Live link.
    app_poll_live_link(app);

    // Frame rate.
    app->fps_window_frames++;
    if (now - app->fps_window_start >= 500000000) {
        double elapsed = double(now - app->fps_window_start) * 1e-9;
        app->frame_stats.fps = float(app->fps_window_frames / elapsed);
        app->fps_window_frames = 0;
        app->fps_window_start = now;
        if (app->options.log_fps)
            logging::info(Category::Renderer, "UI Frame Rate: %.1f FPS (Sample %d/%d, %.1f ms/smp)",
                          double(app->frame_stats.fps), int(app->viewport_target.sample_count),
                          _viewport_sample_goal(app),
                          double(app->frame_stats.ms_per_sample));
    }

    // Frame time.
    const float dt = frame_dt(app->last_frame_time, now);
    app->last_frame_time = now;

    bool quitting = (app->window_created && !app->platform.running) ||
                    app->window.state == platform::Window_State::App_Quitting ||
                    app->window.state == platform::Window_State::Close_Requested;
    bool drawable = !quitting;
    if (drawable && app->ui_ready) {
        drawable = _interface_input(app, dt);
    } else if (drawable) {
        platform::Event e;
        while (platform::pop_event(&app->platform, &e)) _other_event(e, app);
    }
    if (drawable) {
        _resize_viewport_target(app);
        if (app->swapchain.layer && app->render_settings.film.hdr_viewport != app->swapchain.hdr_enabled)
            rhi::swapchain_set_hdr_enabled(&app->swapchain, app->render_settings.film.hdr_viewport);

        _modal_render_frame_step(app);
        // Viewport sample completion.
        _book_viewport_sample(app);
        const bool busy = app->viewport_target.in_flight;

        // Throughput window.
        Frame_Stats& st = app->frame_stats;
        if (now - st.window_start >= 500000000) {
            double elapsed = double(now - st.window_start) * 1e-9;
            if (st.window_samples >= 1) {
                st.samples_per_second = float(st.window_samples / elapsed);
                float ms = float(elapsed * 1000.0 / st.window_samples);
                st.ms_per_sample = st.ms_per_sample > 0 ? (st.ms_per_sample + ms) * 0.5f : ms;
            }
            st.window_samples = 0;
            st.window_start = now;
        }

        // Settings and camera diff (the grid's spacing follows the view).
        app->render_settings.overlays.grid_distance = app_grid_distance(app);
        const gpu_scene::Camera* cam = app_active_camera(app);
        app->pending_changes |= renderer::renderer_diff_settings(
            app->render_settings, app->last_render_settings, cam, app->last_camera_valid ? &app->last_camera : nullptr);
        app->last_render_settings = app->render_settings;
        app->last_camera = *cam;
        app->last_camera_valid = true;

        // Between two samples: the finished one becomes the shown image, and
        // value edits made while it ran reach the device before the next.
        _publish_viewport_image(app);
        if (!busy) app_apply_pending_material_edits(app);
        if (!busy) app_apply_live_link_changes(app);
        // Fallback lights follow the camera the viewport looks through.
        if (!busy && !app->modal_render.rendering) app_place_fallback_lights(app, *app_active_camera(app));
        _act_on_changes(app, busy);
        _publish_viewport_image(app);

        if (app->ui_ready) {
            app_build_interface(app);
            app_stop_stale_sample(app);
            if (app->ui.cursor != app->applied_cursor) {
                platform::set_cursor(int32_t(app->ui.cursor));
                app->applied_cursor = app->ui.cursor;
            }
        }
        // A headless run towards a sample target shows its interface to nobody:
        // it is built (its state stays current) but not drawn or presented.
        const bool unseen = app->options.target_spp >= 1 && app->swapchain.layer &&
                            rhi::swapchain_is_headless(&app->swapchain);
        if (app->ui_render_ready && app->swapchain.layer && !unseen) {
            LMK_ASSERT(app->ui_queue.queue, "Queue is invalid");
            ui::render_frame(&app->ui_render, &app->ui, &app->swapchain, app->swapchain.hdr_enabled);
            app_note_presented_frame(app);
        }
    }
    app->in_render_frame = false;
    common::temp_free_all();
}

// ---------------------------------------------------------------------------
// Viewport image output.

std::string default_output_name(std::string_view prefix, std::string_view extension, int64_t unix_seconds,
                                int32_t counter) {
    time_t t = time_t(unix_seconds);
    tm u{};
    gmtime_r(&t, &u);
    char buf[160];
    if (counter > 0)
        std::snprintf(buf, sizeof buf, "%.*s_%04d%02d%02d_%02d%02d%02d_%d%.*s", int(prefix.size()), prefix.data(),
                      u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, counter,
                      int(extension.size()), extension.data());
    else
        std::snprintf(buf, sizeof buf, "%.*s_%04d%02d%02d_%02d%02d%02d%.*s", int(prefix.size()), prefix.data(),
                      u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, int(extension.size()),
                      extension.data());
    return buf;
}

// The default name for now; a counter is added while the name is taken, so a
// second save within the same second keeps the first file.
static std::string _free_default_name(std::string_view extension) {
    int64_t now = int64_t(std::time(nullptr));
    for (int32_t counter = 0;; ++counter) {
        std::string name = default_output_name("lumarek", extension, now, counter);
        std::error_code ec;
        if (!std::filesystem::exists(name, ec) || counter > 9999) return name;
    }
}

static void _remember_saved(App_State* app, std::string_view path) {
    std::pmr::string copy(path, app->last_saved_path.get_allocator());
    app->last_saved_path.swap(copy);
    app->last_saved_time_ns = 0;
}

// Copies the output texture into the read-back heap (with `before` and
// `after` recorded around the copy) and returns the heap's bytes where they
// lie (nothing writes the heap until the next read-back; a copy of a whole
// image would cost more than converting it); empty on failure.
template <typename Around>
static std::span<const uint8_t> _read_viewport(App_State* app, Around&& around) {
    rhi::cmd_pool_reset(&app->compute_cmd_pool);
    rhi::_Cmd_Buffer cmd;
    if (rhi::cmd_buffer_begin(&app->compute_cmd_pool, &cmd) != 0) return {};
    around(&cmd, true);
    renderer::render_target_record_readback(&cmd, app->viewport_target);
    around(&cmd, false);
    rhi::cmd_buffer_end(&cmd);
    rhi::Queue* q = app->ui_queue.queue ? &app->ui_queue : &app->render_queue;
    rhi::queue_submit_and_wait(q, &cmd);
    rhi::cmd_pool_reset(&app->compute_cmd_pool);
    const rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(app->viewport_target.readback_heap);
    return map.bytes ? std::span<const uint8_t>(map.bytes, size_t(map.length)) : std::span<const uint8_t>();
}

static constexpr std::string_view READ_BACK_FAILED = "the image could not be read back from the device";
static constexpr std::string_view CONVERSION_FAILED = "the image could not be converted for the file";
static constexpr std::string_view NAME_FAILED = "the file's name could not be made";

// Says an error line that must be said when memory has run out: the log's
// own line where it can be made, else the bare words.
static void _say_error_line(std::string_view line) {
    try {
        logging::error(Category::Platform, line);
    } catch (const std::bad_alloc&) {
        logging::write_unlocked("[ERROR] [PLATFORM] ");
        logging::write_unlocked(line);
        logging::write_unlocked("\n");
    }
}

// Says why a render could not be saved as a `kind` file at `name`: the file
// system's reason, or the step the image failed at (`what`), for want of
// memory when the save's own work ran out of it (`memory`). Allocates
// nothing where it can help it: memory may be what is missing. False.
static bool _say_save_failed(std::string_view kind, std::string_view name, int write_errno, std::string_view what,
                             const Step_Memory& memory) {
    std::string errno_words;
    std::string_view why = what;
    if (write_errno) {
        try {
            errno_words = common::file_write_errno_words(write_errno);
            why = errno_words;
        } catch (const std::bad_alloc&) {
            why = std::strerror(write_errno);
        }
    }
    const bool for_memory = !write_errno && memory.ran_out();
    char line[8192];
    std::snprintf(line, sizeof line, "Failed to write %.*s to: %.*s: %s%.*s", int(kind.size()), kind.data(),
                  int(name.size()), name.data(), for_memory ? "out of memory: " : "", int(why.size()), why.data());
    _say_error_line(line);
    return false;
}

// The name a save writes: `path`, or a free default name with `extension`
// when it is empty; false (counted) when memory cannot hold it.
static bool _save_name(std::string_view path, std::string_view extension, std::string* name) {
    return common::run_counting_allocation_failure(
        [&] { *name = path.empty() ? _free_default_name(extension) : std::string(path); });
}

// Says that the file `name` was saved and keeps its name for the interface.
// The file is in its place: memory that runs out now costs only these words.
template <typename... Args>
static void _say_saved(App_State* app, const std::string& name, const logging::Fmt& fmt, const Args&... args) {
    common::run_counting_allocation_failure([&] { logging::info(Category::Platform, fmt, name, args...); });
    common::run_counting_allocation_failure([&] { _remember_saved(app, name); });
}

bool app_save_viewport_png(App_State* app, std::string_view path) {
    renderer::Render_Target& t = app->viewport_target;
    if (!app->scene_gpu_loaded || t.width == 0 || t.height == 0) return false;
    renderer::render_target_wait_idle(&t);
    const Step_Memory memory;
    std::string name;
    if (!_save_name(path, ".png", &name)) return _say_save_failed("PNG", path, 0, NAME_FAILED, memory);
    std::span<const uint8_t> bytes;
    if (!common::run_counting_allocation_failure([&] { bytes = _read_viewport(app, [](rhi::_Cmd_Buffer*, bool) {}); }) ||
        bytes.empty())
        return _say_save_failed("PNG", name, 0, READ_BACK_FAILED, memory);
    renderer::Readback_Rgba8 px = renderer::convert_readback_to_rgba8(t, bytes, common::temp_allocator());
    if (!px.ok) return _say_save_failed("PNG", name, 0, CONVERSION_FAILED, memory);
    if (int err = 0; !image::write_png_rgba(name, t.width, t.height, px.pixels, &err))
        return _say_save_failed("PNG", name, err, "the image could not be encoded", memory);
    _say_saved(app, name, "Saved viewport render to: %s (%dx%d, %d samples)", int(t.width), int(t.height),
               int(t.sample_count));
    return true;
}

bool app_save_viewport_exr(App_State* app, std::string_view path) {
    renderer::Render_Target& t = app->viewport_target;
    if (!app->scene_gpu_loaded || t.width == 0 || t.height == 0) return false;
    renderer::render_target_wait_idle(&t);
    const Step_Memory memory;
    std::string name;
    if (!_save_name(path, ".exr", &name)) return _say_save_failed("EXR", path, 0, NAME_FAILED, memory);
    std::span<const uint8_t> bytes;
    const bool read = common::run_counting_allocation_failure([&] {
        renderer::Render_Settings linear = app->render_settings;
        linear.film.tonemap_mode = Tonemap_Mode::Linear;
        linear.film.hdr_viewport = true;
        linear.film.gamma = 1.0f;
        linear.film.contrast = 1.0f;
        linear.film.saturation = 1.0f;
        linear.overlays.show_ground_grid = false;
        linear.overlays.selected_instance_id = 0;
        linear.overlays.selected_submesh_id = 0;
        const gpu_scene::Camera* cam = app_active_camera(app);
        const bool resolve = t.sample_count != 0;
        bytes = _read_viewport(app, [&](rhi::_Cmd_Buffer* cmd, bool before) {
            if (!resolve) return;
            rhi::cmd_begin_compute_pass(cmd, before ? "Resolve Linear HDR for EXR" : "Restore Viewport Resolve");
            renderer::render_resolve_only(&app->renderer, cmd, app->scene_gpu, &t, cam,
                                          before ? linear : app->render_settings);
            rhi::cmd_end_compute_pass(cmd);
        });
    });
    if (!read || bytes.empty()) return _say_save_failed("EXR", name, 0, READ_BACK_FAILED, memory);
    renderer::Readback_Rgba_F32 px = renderer::convert_readback_to_rgba_f32(t, bytes, common::temp_allocator());
    if (!px.ok) return _say_save_failed("EXR", name, 0, CONVERSION_FAILED, memory);
    if (int err = 0; !image::write_exr_rgba_f32(name, t.width, t.height, px.pixels, &err))
        return _say_save_failed("EXR", name, err, "the image could not be encoded", memory);
    _say_saved(app, name, "Saved HDR viewport EXR to: %s (%dx%d, %d samples)", int(t.width), int(t.height),
               int(t.sample_count));
    return true;
}

bool app_save_viewport_image(App_State* app, std::string_view path) {
    std::string extension(path.substr(path.size() >= 4 ? path.size() - 4 : 0));
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".exr" ? app_save_viewport_exr(app, path) : app_save_viewport_png(app, path);
}

}  // namespace test
