// A slider dragged in a node card while the viewport refines
// resources/Simple.lmk: the whole program's frame (interface input, the
// interface build, its raster pass and present under SDL's dummy driver) in a
// 1280 x 720 window with the node editor below the viewport, and the viewport
// taking samples as it does in use.
//
// The pointer presses the red cube's "base_weight" slider and moves every
// frame, back and forth over its right half, for six seconds (or 150 frames);
// then it goes past the slider's left end (value 0: the red of the cube goes)
// and lets go. Counters:
//   median_frame_ms, p90_frame_ms, max_frame_ms: the frames of the drag
//     (target: median under 33 ms on 2 cores);
//   drag_frames: how many frames the six seconds held;
//   sample_ms: one viewport sample, measured in the same run just before the
//     drag (the peer);
//   release_to_final_ms: from the release to the first shown image whose cube
//     has lost its red (the final value);
//   final_over_sample: the two above divided (target: about one sample).
// Run it pinned (taskset -c 2,3) for the 2-core figure; the device threads
// follow the argument.

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "logging/logger.h"
#include "main/app.h"
#include "nodes/graph.h"
#include "renderer/renderer.h"
#include "renderer/scene.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/shader_compiler.h"
#include "rhi/swapchain.h"
#include "ui/render.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t WIDTH = 1280, HEIGHT = 720;

// press: 1 down, 0 up, -1 move only
void push_pointer(test::App_State& a, float x, float y, int press, uint8_t button = SDL_BUTTON_LEFT) {
    const uint32_t id = SDL_GetWindowID(a.window.sdl_window);
    SDL_Event ev{};
    ev.type = SDL_MOUSEMOTION;
    ev.motion.windowID = id;
    ev.motion.x = int(x);
    ev.motion.y = int(y);
    SDL_PushEvent(&ev);
    if (press < 0) return;
    SDL_Event b{};
    b.type = press ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    b.button.windowID = id;
    b.button.button = button;
    b.button.state = press ? SDL_PRESSED : SDL_RELEASED;
    b.button.clicks = button == SDL_BUTTON_LEFT ? 1 : 0;
    b.button.x = int(x);
    b.button.y = int(y);
    SDL_PushEvent(&b);
}

void push_middle(test::App_State& a, float x, float y, int press) { push_pointer(a, x, y, press, SDL_BUTTON_MIDDLE); }

bool base_weight_slider(const test::App_State& a, float rect[4]) {
    for (const ui::UI_Box& b : a.ui.boxes)
        if (b.label == "base_weight" && (b.flags & ui::Clickable) && b.rect[2] > 2 * b.rect[3] && b.rect[3] > 0) {
            std::copy(b.rect, b.rect + 4, rect);
            return true;
        }
    return false;
}

// Red over green of the shown image over the middle of the red cube.
float cube_redness(const rhi::_Texture& t) {
    if (!t.texture) return 0;
    const rhi::Texture_Object* o = t.texture;
    const uint32_t w = o->view.width, h = o->view.height;
    double sum = 0;
    int n = 0;
    for (uint32_t y = h * 42 / 100; y < h * 58 / 100; ++y)
        for (uint32_t x = w * 46 / 100; x < w * 52 / 100; ++x) {
            const uint16_t* p = (const uint16_t*)(o->view.data + (uint64_t)y * o->view.row_pitch) + x * 4;
            sum += renderer::half_to_float(p[0]) - renderer::half_to_float(p[1]);
            n++;
        }
    return n ? float(sum / n) : 0.0f;
}

struct Program {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    bool ok = false;

    Program() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        logging::Log_Config quiet;
        quiet.categories = 0;
        logging::set_config_for_tests(quiet);
        test::App_State& a = *app;
        a.allocator = std::pmr::get_default_resource();
        a.scene_upload = {renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        test::g_app_state = &a;
        if (!platform::app_init(&a.platform, "Lumarek")) return;
        a.window_created = platform::create_window(&a.platform, &a.window, "Lumarek", WIDTH, HEIGHT);
        if (!a.window_created || !rhi::create_device(&a.device)) return;
        rhi::shader_compiler_get(&a.device);
        rhi::shader_compiler_set_host_services(&a.device, rhi::ray_query_host_services());
        a.ui_queue = rhi::create_queue(&a.device);
        a.render_queue = rhi::create_queue(&a.device);
        if (renderer::renderer_init(&a.renderer, &a.device, "", {}) != renderer::Render_Error::None) return;
        if (rhi::create_cmd_pool(&a.device, &a.compute_cmd_pool) != 0) return;
        test::app_interface_init(&a, test::build_default_dock_layout(true, a.allocator));
        ui::create_render_context(&a.device, &a.ui_queue, &a.ui_render);
        a.ui_render_ready = true;
        if (!rhi::swapchain_init(&a.swapchain, &a.device, &a.window)) return;
        rhi::swapchain_set_pacing(&a.swapchain, false);
        a.render_settings = test::default_render_settings(a.options);
        a.last_render_settings = a.render_settings;
        a.viewport_mode = a.options.viewport_mode;
        const std::string path = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
        ok = test::app_load_scene_from_path(&a, path, a.allocator);
    }

    // One iteration of the main loop: the window system's events, then the frame.
    void frame() {
        platform::pump_events(&app->platform);
        test::render_frame(app.get());
    }
};

void Slider_Drag(benchmark::State& state) {
    static Program* p = new Program();
    if (!p->ok) {
        state.SkipWithError("no window, device or scene under the dummy driver");
        return;
    }
    test::App_State& a = *p->app;
    test::g_app_state = &a;
    rhi::device_set_thread_count(&a.device, uint32_t(state.range(0)));
    std::vector<double> frames;
    double sample_ms = 0, release_ms = 0;
    for (auto _ : state) {
        // Settle, then pick the cube in the middle of the viewport.
        for (int i = 0; i < 4; ++i) p->frame();
        const float* c = a.viewport_canvas_rect;
        push_pointer(a, c[0] + c[2] * 0.5f, c[1] + c[3] * 0.45f, 1);
        p->frame();
        push_pointer(a, c[0] + c[2] * 0.5f, c[1] + c[3] * 0.45f, 0);
        for (int i = 0; i < 4; ++i) p->frame();
        // Bring the slider into view with middle drags on the empty canvas
        // (the first showing of the material may frame it meanwhile).
        float s[4] = {};
        const auto in_view = [&](const ui_nodes::Canvas_Rect& cr) {
            return base_weight_slider(a, s) && s[1] > cr.min[1] && s[1] + s[3] < cr.max[1];
        };
        for (int attempt = 0; attempt < 6; ++attempt) {
            for (int i = 0; i < 3; ++i) p->frame();
            const ui_nodes::Canvas_Rect cr = a.material_graph_uis[size_t(a.editor_material_index)].canvas_rect;
            if (!base_weight_slider(a, s) || in_view(cr)) break;
            const float px = cr.min[0] + 12, py = (cr.min[1] + cr.max[1]) * 0.5f, dy = cr.min[1] + 40 - s[1];
            push_middle(a, px, py, -1);
            p->frame();
            push_middle(a, px, py, 1);
            p->frame();
            for (int k = 1; k <= 4; ++k) {
                push_middle(a, px, py + dy * float(k) / 4, -1);
                p->frame();
            }
            push_middle(a, px, py + dy, 0);
            p->frame();
        }
        if (!in_view(a.material_graph_uis[size_t(a.editor_material_index)].canvas_rect)) {
            state.SkipWithError("the slider is not in view");
            return;
        }
        // A press at the slider's right end sets the value to 1 (a run
        // before this one left it at 0).
        push_pointer(a, s[0] + s[2] - 1, s[1] + s[3] * 0.5f, 1);
        p->frame();
        push_pointer(a, s[0] + s[2] - 1, s[1] + s[3] * 0.5f, 0);
        p->frame();
        // A few samples land; the last one is timed whole (the peer).
        renderer::Render_Target& t = a.viewport_target;
        renderer::render_target_wait_idle(&t);
        p->frame();
        while (t.sample_count < 3) p->frame();
        renderer::render_target_wait_idle(&t);
        p->frame();  // books it and starts the next
        {
            const auto t0 = Clock::now();
            renderer::render_target_wait_idle(&t);
            sample_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // The sample started in the frame above; what it had run before
            // the wait is added from the frame's own clock.
            sample_ms = std::max(sample_ms, double(a.frame_stats.ms_per_sample));
        }
        for (int i = 0; i < 3; ++i) p->frame();
        const float red_before = cube_redness(a.viewport_display);

        // The drag.
        const float y = s[1] + s[3] * 0.5f;
        push_pointer(a, s[0] + s[2] * 0.9f, y, 1);
        const auto start = Clock::now();
        for (int i = 0; i < 150 && Clock::now() - start < std::chrono::seconds(6); ++i) {
            const float phase = float(i % 20) / 20.0f;  // right half, back and forth
            const float f = 0.55f + 0.4f * (phase < 0.5f ? phase * 2 : 2 - phase * 2);
            push_pointer(a, s[0] + s[2] * f, y, -1);
            const auto f0 = Clock::now();
            p->frame();  // the events are pumped inside: part of the frame
            frames.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
        }
        push_pointer(a, s[0] - 20, y, -1);
        p->frame();
        push_pointer(a, s[0] - 20, y, 0);
        const auto released = Clock::now();
        p->frame();
        // Until the shown image has the final value.
        while (cube_redness(a.viewport_display) > red_before * 0.4f &&
               Clock::now() - released < std::chrono::seconds(60))
            p->frame();
        release_ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
        state.SetIterationTime(release_ms * 1e-3);
    }
    std::sort(frames.begin(), frames.end());
    const auto at = [&](double q) { return frames.empty() ? 0.0 : frames[size_t(q * double(frames.size() - 1))]; };
    state.counters["median_frame_ms"] = at(0.5);
    state.counters["p90_frame_ms"] = at(0.9);
    state.counters["max_frame_ms"] = frames.empty() ? 0.0 : frames.back();
    state.counters["drag_frames"] = double(frames.size());
    state.counters["sample_ms"] = sample_ms;
    state.counters["release_to_final_ms"] = release_ms;
    state.counters["final_over_sample"] = sample_ms > 0 ? release_ms / sample_ms : 0.0;
}
BENCHMARK(Slider_Drag)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
