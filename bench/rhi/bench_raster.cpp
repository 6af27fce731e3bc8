// An interface-like 1280 x 720 frame through the raster pass and the
// swapchain (headless video driver: presentation converts to 8 bits and
// stops short of a screen).
//
// The frame: a full-screen background, about 2,400 rounded boxes with borders
// (panels, rows of widgets, floating boxes and popups, overlapping) antialiased
// with fwidth of their distance field, and 6,000 glyph quads sampling an R8
// atlas, all blended with the interface's blend state in one draw: about
// 3.9 million fragments, four times the drawable.
//
// Interface_Frame/threads: raster plus present, ms per frame; the goal is
//   under 10 ms on 2 threads. Interface_Frame_Closed_Form: the same frame with
//   the antialiasing width computed from the distance field's gradient, as the
//   interface's own shader does (no derivative calls, so no second pass over
//   each quad). Both report `over_fill`: the ratio to an opaque single-box
//   fill of the same drawable in the same run (the floor of the pass).
// Interface_Frame_Under_Load/threads: the same frame while the render queue
//   runs a long compute dispatch on the shared pool; `over_idle` is the ratio
//   to the frame without load in the same run (the interface's priority at work).

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "rhi/command.h"
#include "rhi/device_cpu.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/shader.h"
#include "rhi/shader_cpu.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"

namespace {

double _min(const std::vector<double>& v) {
    double m = v.empty() ? 0 : v[0];
    for (double x : v) m = x < m ? x : m;
    return m;
}

struct Prim {
    float pos[2], size[2];
    float color[4];
    float border_color[4];
    float radius, thickness;
    uint32_t kind, pad;
    float uv0[2], uv1[2];
};
static_assert(sizeof(Prim) == 80, "primitive layout shared with the shader");

struct Push {
    uint64_t prims;
    uint32_t atlas;
    uint32_t pad;
    float framebuffer[2];
    float pad2[2];
};

const char* SHADER_BODY = R"(
struct Prim { float2 pos; float2 size; float4 color; float4 border_color; float radius; float thickness;
              uint kind; uint pad; float2 uv0; float2 uv1; };
struct Push { ulong prims; uint atlas; uint pad; float2 framebuffer; float2 pad2; };

struct VOut {
    float4 position [[position]];
    float4 color;
    float4 border_color;
    float2 local;
    float2 size [[flat]];
    float2 uv;
    float radius [[flat]];
    float thickness [[flat]];
    uint kind;
};

vertex VOut ui_vertex(uint vid [[vertex_id]], constant Push& push [[buffer(1)]]) {
    device const Prim& p = ((device const Prim*)push.prims)[vid / 6];
    const float2 corners[6] = {float2(0, 0), float2(1, 0), float2(1, 1), float2(0, 0), float2(1, 1), float2(0, 1)};
    float2 c = corners[vid % 6];
    float2 s = p.pos + c * p.size;
    VOut o;
    o.position = float4(2.0f * s.x / push.framebuffer.x - 1.0f, 1.0f - 2.0f * s.y / push.framebuffer.y, 0.5f, 1.0f);
    o.color = p.color;
    o.border_color = p.border_color;
    o.local = c * p.size;
    o.size = p.size;
    o.uv = mix(p.uv0, p.uv1, c);
    o.radius = p.radius;
    o.thickness = p.thickness;
    o.kind = p.kind;
    return o;
}

fragment float4 ui_fragment(VOut in [[stage_in]], constant Push& push [[buffer(1)]],
                            ResourceDescriptorHeap_t heap [[buffer(0)]]) {
    if (in.kind == 1) {
        texture2d<float> atlas = heap[push.atlas];
        constexpr sampler s(filter::linear, address::clamp_to_edge);
        float coverage = atlas.sample(s, in.uv).r;
        return float4(in.color.rgb, in.color.a * coverage);
    }
    if (in.kind == 2) return in.color;
    float2 b = in.size * 0.5f;
    float2 p = in.local - b;
    float r = min(in.radius, min(b.x, b.y));
    float2 q = abs(p) - b + r;
    float d = min(max(q.x, q.y), 0.0f) + length(max(q, float2(0.0f))) - r;
#ifdef CLOSED_FORM
    float2 g = (q.x > 0.0f && q.y > 0.0f) ? normalize(q) : (q.x > q.y ? float2(1.0f, 0.0f) : float2(0.0f, 1.0f));
    float aa = max((abs(g.x) + abs(g.y)) * 0.7071f, 0.001f);
#else
    float aa = max(fwidth(d) * 0.7071f, 0.001f);
#endif
    float coverage = 1.0f - smoothstep(-aa, aa, d);
    float4 c = in.color;
    if (in.thickness > 0.0f && in.border_color.a > 0.0f) c = mix(c, in.border_color, smoothstep(-aa, aa, d + in.thickness));
    return float4(c.rgb, c.a * coverage);
}
)";

constexpr uint32_t WIDTH = 1280, HEIGHT = 720;
constexpr uint32_t MAX_PRIMS = 16384;

// The frame's primitives, drawn in this order.
std::vector<Prim> interface_frame() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Prim> prims;
    auto box = [&](float x, float y, float w, float h, float grey, float alpha, float radius, float border) {
        Prim p{};
        p.pos[0] = x, p.pos[1] = y, p.size[0] = w, p.size[1] = h;
        p.color[0] = grey, p.color[1] = grey * 1.02f, p.color[2] = grey * 1.05f, p.color[3] = alpha;
        p.border_color[0] = p.border_color[1] = p.border_color[2] = grey + 0.15f, p.border_color[3] = border > 0 ? 1 : 0;
        p.radius = radius, p.thickness = border;
        prims.push_back(p);
    };
    box(0, 0, WIDTH, HEIGHT, 0.06f, 1.0f, 0, 0);  // background
    // Panels, then rows of widgets in them, then floating boxes over everything.
    const float panels[4][4] = {{0, 24, 300, 696}, {300, 24, 700, 470}, {1000, 24, 280, 696}, {300, 494, 700, 226}};
    for (const auto& pn : panels) box(pn[0] + 2, pn[1] + 2, pn[2] - 4, pn[3] - 4, 0.11f, 1.0f, 6, 1);
    // Rows of widgets (buttons, fields, checkboxes, slider tracks and thumbs)
    // every 22 points inside the panels, then a few floating boxes and popups.
    int boxes = 0;
    for (int pass = 0; boxes < 2300; ++pass)
        for (const auto& pn : panels)
            for (float y = pn[1] + 8 + (pass % 2) * 11; y + 20 < pn[1] + pn[3] && boxes < 2300; y += 22) {
                float x = pn[0] + 8 + u(rng) * 20;
                for (int k = 0; k < 4 && boxes < 2300; ++k) {
                    float w = 14 + u(rng) * 60, h = 12 + u(rng) * 6;
                    if (x + w > pn[0] + pn[2] - 8) break;
                    box(x, y, w, h, 0.16f + 0.1f * u(rng), 0.85f + 0.15f * u(rng), 2 + 4 * u(rng), u(rng) < 0.5f ? 1.0f : 0.0f);
                    x += w + 6 + u(rng) * 30;
                    ++boxes;
                }
            }
    for (int i = 0; i < 95; ++i) box(u(rng) * 1100, u(rng) * 600, 20 + u(rng) * 60, 14 + u(rng) * 30, 0.2f, 0.6f, 5, 1.5f);
    for (int i = 0; i < 3; ++i) box(200 + i * 300, 150 + i * 60, 260, 180, 0.13f, 0.97f, 8, 1);
    // Text: glyph quads of 7 x 14 pixels in runs.
    for (int i = 0; i < 6000; ++i) {
        Prim p{};
        int run = i / 12, k = i % 12;
        std::mt19937 r2(run);
        std::uniform_real_distribution<float> v(0.0f, 1.0f);
        float x0 = v(r2) * (WIDTH - 100), y0 = 30 + v(r2) * (HEIGHT - 60);
        p.pos[0] = x0 + k * 7.5f, p.pos[1] = y0, p.size[0] = 7, p.size[1] = 14;
        p.color[0] = p.color[1] = p.color[2] = 0.9f, p.color[3] = 1.0f;
        p.kind = 1;
        int g = (i * 7) % 1000;
        p.uv0[0] = (g % 100) * 10.0f / 1024.0f, p.uv0[1] = (g / 100) * 16.0f / 1024.0f;
        p.uv1[0] = p.uv0[0] + 7.0f / 1024.0f, p.uv1[1] = p.uv0[1] + 14.0f / 1024.0f;
        prims.push_back(p);
    }
    return prims;
}

// A long compute dispatch for the render queue: every thread spins a while.
void busy_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    volatile float sink = 0;
    for (uint32_t gy = b.y; gy < e.y; ++gy)
        for (uint32_t gx = b.x; gx < e.x; ++gx)
            for (uint32_t t = 0; t < a->threads_per_threadgroup.x * a->threads_per_threadgroup.y; ++t) {
                float x = float(t);
                for (int i = 0; i < 400; ++i) x = x * 0.999f + 1.0f;
                sink = sink + x;
            }
}

struct Setup {
    std::unique_ptr<platform::Platform> platform = std::make_unique<platform::Platform>();
    platform::Window window{};
    rhi::Device device;
    rhi::Queue ui_queue, render_queue;
    rhi::Cmd_Pool pool, render_pool;
    rhi::Swapchain swapchain;
    rhi::Shader_Library library;
    rhi::Render_Pipeline pipeline;
    rhi::Gpu_Heap heap;
    rhi::Heap_Mapping map;
    rhi::Texture_Heap atlas_heap;
    rhi::_Texture atlas;
    std::vector<Prim> frame, fill;
    bool ok = false;

    static constexpr uint64_t INDEX_OFFSET = MAX_PRIMS * sizeof(Prim);

    explicit Setup(uint32_t threads, bool closed_form) {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (!platform::app_init(platform.get())) return;
        if (!platform::create_window(platform.get(), &window, "Lumarek", WIDTH, HEIGHT)) return;
        if (!rhi::create_device(&device)) return;
        rhi::device_set_thread_count(&device, threads);
        ui_queue = rhi::create_queue(&device);
        render_queue = rhi::create_queue(&device);
        rhi::create_cmd_pool(&device, &pool);
        rhi::create_cmd_pool(&device, &render_pool);
        if (!rhi::swapchain_init(&swapchain, &device, &window)) return;
        rhi::swapchain_set_pacing(&swapchain, false);
        std::string source = closed_form ? std::string("#define CLOSED_FORM 1\n") + SHADER_BODY : SHADER_BODY;
        if (rhi::create_shader_library(&device, source, &library) != rhi::Shader_Error::None) return;
        rhi::Render_Pipeline_Desc desc;
        desc.lib = library;
        desc.vertex_function = "ui_vertex";
        desc.fragment_function = "ui_fragment";
        desc.blending_enabled = true;
        desc.src_rgb_factor = rhi::Blend_Factor::Src_Alpha;
        desc.dst_rgb_factor = rhi::Blend_Factor::One_Minus_Src_Alpha;
        desc.src_alpha_factor = rhi::Blend_Factor::One;
        desc.dst_alpha_factor = rhi::Blend_Factor::One_Minus_Src_Alpha;
        desc.color_format = rhi::Texture_Format::RGBA16_Float;
        desc.color_attachment_count = 1;
        if (rhi::create_render_pipeline(&device, desc, &pipeline) != rhi::Pipeline_Error::None) return;
        rhi::create_gpu_heap(&device, INDEX_OFFSET + MAX_PRIMS * 6 * 4, rhi::Heap_Kind::Upload, &heap);
        map = rhi::gpu_heap_cpu_range(heap);
        uint32_t* indices = (uint32_t*)(map.bytes + INDEX_OFFSET);
        for (uint32_t i = 0; i < MAX_PRIMS * 6; ++i) indices[i] = i;
        // An atlas of glyph-like blobs.
        rhi::Texture_Desc t;
        t.width = t.height = 1024;
        t.format = rhi::Texture_Format::R8_Unorm;
        t.usage = rhi::TEXTURE_USAGE_SHADER_READ;
        rhi::create_texture_heap(&device, rhi::get_texture_allocation_info(&device, t).size, false, &atlas_heap);
        rhi::create_placed_texture(&device, &atlas_heap, 0, &t, &atlas);
        std::vector<uint8_t> texels(1024 * 1024);
        for (uint32_t y = 0; y < 1024; ++y)
            for (uint32_t x = 0; x < 1024; ++x) texels[y * 1024 + x] = ((x * 7 + y * 3) % 11 < 5) ? 255 : 0;
        rhi::texture_write_data(&atlas, texels.data(), 1024, 1024, 1024);
        frame = interface_frame();
        Prim opaque{};
        opaque.size[0] = WIDTH, opaque.size[1] = HEIGHT, opaque.color[3] = 1.0f, opaque.kind = 2;
        fill = {opaque};
        ok = true;
    }
    ~Setup() {
        rhi::queue_wait_idle(&render_queue);
        rhi::destroy_texture(&atlas);
        rhi::destroy_texture_heap(&atlas_heap);
        rhi::destroy_gpu_heap(&heap);
        rhi::destroy_render_pipeline(&pipeline);
        rhi::destroy_shader_library(&library);
        rhi::swapchain_deinit(&swapchain);
        rhi::destroy_cmd_pool(&render_pool);
        rhi::destroy_cmd_pool(&pool);
        rhi::destroy_queue(&render_queue);
        rhi::destroy_queue(&ui_queue);
        rhi::destroy_device(&device);
        if (platform->app_delegate) platform::app_deinit(platform.get(), &window);
    }

    // One frame in the shell's order.
    void draw(const std::vector<Prim>& prims) {
        rhi::Drawable* drawable = rhi::swapchain_acquire_next_drawable(&swapchain);
        if (!drawable) return;
        rhi::queue_wait_swapchain(&ui_queue, &swapchain);
        std::memcpy(map.bytes, prims.data(), prims.size() * sizeof(Prim));
        rhi::Render_Pass_Desc desc;
        desc.color_attachment_count = 1;
        desc.color_attachments[0].drawable = drawable;
        desc.color_attachments[0].load_action = rhi::Load_Action::Clear;
        desc.color_attachments[0].clear_color[3] = 1.0f;
        rhi::cmd_pool_reset(&pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&pool, &cmd);
        rhi::cmd_begin_render_pass(&cmd, desc);
        rhi::cmd_set_render_pipeline(&cmd, pipeline);
        Push push{map.range.address, atlas.slot, 0, {float(WIDTH), float(HEIGHT)}, {0, 0}};
        rhi::cmd_push_constants(&cmd, push);
        rhi::cmd_draw_indexed_no_constants(&cmd, rhi::Gpu_Range{map.range.address + INDEX_OFFSET, MAX_PRIMS * 6 * 4},
                                           (uint32_t)prims.size() * 6);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&ui_queue, &cmd);
        rhi::queue_signal_swapchain(&ui_queue, &swapchain);
        rhi::swapchain_present(&swapchain);
    }
};

using Clock = std::chrono::steady_clock;

// The frame and the opaque fill alternately; time is the frame's.
void run_frames(benchmark::State& state, bool closed_form) {
    Setup s((uint32_t)state.range(0), closed_form);
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    double frame_s = 0, fill_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        s.draw(s.frame);
        auto t1 = Clock::now();
        s.draw(s.fill);
        auto t2 = Clock::now();
        frame_s += std::chrono::duration<double>(t1 - t0).count();
        fill_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["over_fill"] = fill_s > 0 ? frame_s / fill_s : 0;
    state.counters["fill_ms"] = fill_s * 1000.0 / std::max<double>(1, (double)state.iterations());
    state.counters["prims"] = (double)s.frame.size();
    double area = 0;
    for (const Prim& p : s.frame) area += (double)p.size[0] * p.size[1];
    state.counters["Mpx_covered"] = area / 1e6;
}

void Interface_Frame(benchmark::State& state) { run_frames(state, false); }
void Interface_Frame_Closed_Form(benchmark::State& state) { run_frames(state, true); }
BENCHMARK(Interface_Frame)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", _min);
BENCHMARK(Interface_Frame_Closed_Form)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ComputeStatistics("min", _min);

// The frame with and without a long dispatch on the render queue, alternately.
void Interface_Frame_Under_Load(benchmark::State& state) {
    Setup s((uint32_t)state.range(0), true);
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    rhi::Compute_Pipeline busy;
    rhi::create_compute_pipeline_from_entry(&s.device, busy_kernel, "busy", &busy);
    double loaded_s = 0, idle_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        s.draw(s.frame);
        auto t1 = Clock::now();
        // A dispatch of a few hundred milliseconds, then frames while it runs.
        rhi::cmd_pool_reset(&s.render_pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&s.render_pool, &cmd);
        rhi::cmd_begin_compute_pass(&cmd, "Long sample");
        rhi::cmd_set_compute_pipeline(&cmd, busy);
        rhi::cmd_dispatch_no_constants(&cmd, 1024, 1024, 1);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit(&s.render_queue, &cmd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the dispatch take the pool
        auto t2 = Clock::now();
        s.draw(s.frame);
        auto t3 = Clock::now();
        rhi::queue_wait_idle(&s.render_queue);
        idle_s += std::chrono::duration<double>(t1 - t0).count();
        loaded_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
    }
    state.counters["over_idle"] = idle_s > 0 ? loaded_s / idle_s : 0;
    rhi::destroy_compute_pipeline(&busy);
}
BENCHMARK(Interface_Frame_Under_Load)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ComputeStatistics("min", _min);

}  // namespace
