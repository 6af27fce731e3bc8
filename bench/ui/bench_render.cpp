// The interface raster pass on a full 1280 x 720 interface frame (panels,
// about 150 text rows, a 900 x 600 viewport image, a node canvas with a grid,
// 12 cards and 30 wires, a popup with a shadow), drawn and presented through
// the swapchain (headless video driver: presentation converts to 8 bits and
// stops short of a screen).
//
// UI_Frame/threads: raster plus present, ms per frame; the goal is under
//   10 ms on 2 threads. `over_fill` is the ratio to an opaque single-primitive
//   fill of the same drawable drawn alternately in the same run (the floor of
//   the pass); `fill_ms` is that floor.
// UI_Frame_Phases/threads: the same frame split by phase: `emit_ms` (emission
//   into the primitive range), `fill_ms` (the floor: clear, one opaque
//   primitive, present), `boxes_ms` (the frame without glyphs), `glyphs_ms`
//   (the frame's glyphs alone), `present_ms` (an empty frame: clear and present),
//   and `kind_<kind>_ms`: the frame's primitives of one kind alone (each
//   includes one clear and present).
// UI_Emit: emission of a dense frame (about 10,000 primitives) into a
//   primitive array, µs per emission; `prims` is the count.

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/ui/interface_frame.h"
#include "platform/platform.h"
#include "rhi/device_cpu.h"
#include "rhi/prelude/half.h"
#include "rhi/queue.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"
#include "ui/core.h"
#include "ui/ui_internal.h"
#include "ui/painter.h"
#include "ui/render.h"

namespace {

const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
using Clock = std::chrono::steady_clock;

double _min(const std::vector<double>& v) {
    double m = v.empty() ? 0 : v[0];
    for (double x : v) m = x < m ? x : m;
    return m;
}

struct Setup {
    std::unique_ptr<platform::Platform> platform = std::make_unique<platform::Platform>();
    platform::Window window{};
    rhi::Device device;
    rhi::Queue queue;
    rhi::Swapchain swapchain;
    ui::UI_Render_Context rc;
    rhi::Texture_Heap viewport_heap;
    rhi::_Texture viewport;
    ui::UI_Context ctx;
    std::vector<ui::UI_Prim_GPU> frame, fill, boxes, glyphs;
    std::vector<ui::UI_Prim_GPU> by_kind[10];
    bool ok = false;

    explicit Setup(uint32_t threads) {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (!platform::app_init(platform.get())) return;
        if (!platform::create_window(platform.get(), &window, "Lumarek", 1280, 720)) return;
        if (!rhi::create_device(&device)) return;
        rhi::device_set_thread_count(&device, threads);
        queue = rhi::create_queue(&device);
        if (!rhi::swapchain_init(&swapchain, &device, &window)) return;
        rhi::swapchain_set_pacing(&swapchain, false);
        ui::create_render_context(&device, &queue, &rc);
        rhi::Texture_Desc d;
        d.width = 900, d.height = 600;
        d.format = rhi::Texture_Format::RGBA16_Float;
        d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
        rhi::create_texture_heap(&device, rhi::get_texture_allocation_info(&device, d).size, false, &viewport_heap);
        rhi::create_placed_texture(&device, &viewport_heap, 0, &d, &viewport);
        std::vector<uint16_t> px((size_t)900 * 600 * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = metal::lmk_detail::float_to_half_bits((float)(i % 997) / 997.0f);
        rhi::texture_write_data(&viewport, px.data(), 900 * 8, 900, 600);
        ui::init(&ctx, std::pmr::new_delete_resource(), DEJAVU);
        ctx.display_size[0] = 1280, ctx.display_size[1] = 720, ctx.dt = 1.0f / 60;
        for (int f = 0; f < 2; ++f) {
            ui::begin(&ctx);
            interface_frame::build(&ctx, viewport.slot);
            ui::end(&ctx);
        }
        frame.assign(ctx.prims.begin(), ctx.prims.end());
        for (const ui::UI_Prim_GPU& p : frame) {
            ((p.kind == (uint8_t)ui::UI_Prim_Kind::Text_Glyph) ? glyphs : boxes).push_back(p);
            if (p.kind < 10) by_kind[p.kind].push_back(p);
        }
        ui::UI_Prim_GPU opaque{};
        opaque.size[0] = 1280, opaque.size[1] = 720, opaque.color0[3] = 255, opaque.kind = 0;
        fill = {opaque};
        ok = true;
    }
    ~Setup() {
        ui::deinit(&ctx);
        rhi::destroy_texture(&viewport);
        rhi::destroy_texture_heap(&viewport_heap);
        ui::destroy_render_context(&rc);
        rhi::swapchain_deinit(&swapchain);
        rhi::destroy_queue(&queue);
        rhi::destroy_device(&device);
        if (platform->app_delegate) platform::app_deinit(platform.get(), &window);
    }
    // One frame through the per-frame draw with `prims` as the frame's list.
    double draw(const std::vector<ui::UI_Prim_GPU>& prims) {
        ctx.prims.assign(prims.begin(), prims.end());
        auto t0 = Clock::now();
        if (prims.empty()) {
            // Nothing to draw: the pass only clears, then presents.
            ctx.boxes.clear();
            ctx.links.clear();
        }
        ui::render_frame(&rc, &ctx, &swapchain, true);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

void UI_Frame(benchmark::State& state) {
    Setup s((uint32_t)state.range(0));
    if (!s.ok) return state.SkipWithError("set-up failed");
    double frame_s = 0, fill_s = 0;
    for (auto _ : state) {
        const double f = s.draw(s.frame);
        fill_s += s.draw(s.fill);
        frame_s += f;
        state.SetIterationTime(f);
    }
    state.counters["over_fill"] = fill_s > 0 ? frame_s / fill_s : 0;
    state.counters["fill_ms"] = fill_s * 1000.0 / std::max<double>(1, (double)state.iterations());
    state.counters["prims"] = (double)s.frame.size();
    state.counters["glyphs"] = (double)s.glyphs.size();
}
BENCHMARK(UI_Frame)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", _min);

void UI_Frame_Phases(benchmark::State& state) {
    Setup s((uint32_t)state.range(0));
    if (!s.ok) return state.SkipWithError("set-up failed");
    double t[5] = {0, 0, 0, 0, 0}, kind_s[10] = {};
    std::vector<ui::UI_Prim_GPU> dst(ui::UI_GPU_MAX_PRIMS);
    // Rebuild the box tree once so emission has something to walk.
    for (auto _ : state) {
        ui::begin(&s.ctx);
        interface_frame::build(&s.ctx, s.viewport.slot);
        ui::end(&s.ctx);
        auto e0 = Clock::now();
        benchmark::DoNotOptimize(ui::_emit_frame_primitives(&s.ctx, dst.data(), ui::UI_GPU_MAX_PRIMS));
        t[0] += std::chrono::duration<double>(Clock::now() - e0).count();
        t[1] += s.draw(s.fill);
        t[2] += s.draw(s.boxes);
        t[3] += s.draw(s.glyphs);
        const double whole = s.draw(s.frame);
        t[4] += s.draw({});
        for (int k = 0; k < 10; ++k)
            if (!s.by_kind[k].empty()) kind_s[k] += s.draw(s.by_kind[k]);
        state.SetIterationTime(whole);
    }
    const double n = std::max<double>(1, (double)state.iterations());
    state.counters["emit_ms"] = t[0] * 1000 / n;
    state.counters["fill_ms"] = t[1] * 1000 / n;
    state.counters["boxes_ms"] = t[2] * 1000 / n;
    state.counters["glyphs_ms"] = t[3] * 1000 / n;
    state.counters["present_ms"] = t[4] * 1000 / n;
    static const char* names[10] = {"rect", "glyph", "shadow", "bezier", "textured", "grid", "pin", "fill", "arc", "lut"};
    for (int k = 0; k < 10; ++k)
        if (!s.by_kind[k].empty()) state.counters[std::string("kind_") + names[k] + "_ms"] = kind_s[k] * 1000 / n;
}
BENCHMARK(UI_Frame_Phases)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();

// A dense frame: the interface frame plus three more text panels.
void build_dense(ui::UI_Context* ctx) {
    interface_frame::build(ctx, 0);
    char label[32];
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 30; ++r)
            for (int c = 0; c < 3; ++c) {
                std::snprintf(label, sizeof label, "dense##%d_%d_%d", p, r, c);
                interface_frame::_text(ctx, label, 200.0f + 300 * p + 96 * c, 40 + 22.0f * r, 94, 20, "Lorem ipsum 0.25");
            }
}

void UI_Emit(benchmark::State& state) {
    ui::UI_Context ctx;
    ui::init(&ctx, std::pmr::new_delete_resource(), DEJAVU);
    ctx.display_size[0] = 1280, ctx.display_size[1] = 720, ctx.dt = 1.0f / 60;
    for (int f = 0; f < 2; ++f) {
        ui::begin(&ctx);
        build_dense(&ctx);
        ui::end(&ctx);
    }
    std::vector<ui::UI_Prim_GPU> dst(ui::UI_GPU_MAX_PRIMS);
    uint32_t n = 0;
    for (auto _ : state) {
        n = ui::_emit_frame_primitives(&ctx, dst.data(), ui::UI_GPU_MAX_PRIMS);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["prims"] = n;
    ui::deinit(&ctx);
}
BENCHMARK(UI_Emit)->Unit(benchmark::kMicrosecond);

}  // namespace
