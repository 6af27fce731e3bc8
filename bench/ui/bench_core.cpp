#include <benchmark/benchmark.h>

#include <time.h>
#include <cstdio>
#include <cstring>

#include "ui/core.h"
#include "ui/ui_internal.h"

// Frame-cost benchmarks of the interface core, one thread, text measured with
// the real font. The budget is a tenth of the 10 ms interface frame: each
// benchmark reports its time per frame and the ratio to that 1 ms limit.

static const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
static constexpr double BUDGET_US = 1000.0;

// Thread CPU time: the machine is shared, so wall time counts other work too.
static double _cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec * 1e-3;
}

static ui::UI_Size _px(float v) { return ui::UI_Size{ui::UI_Size_Kind::Pixels, v, 0, 0, 0}; }
static ui::UI_Size _fill() { return ui::UI_Size{ui::UI_Size_Kind::Fill, 1, 0, 0, 0}; }

// A property panel of `rows` rows (label, value field, reset button): 3 boxes
// per row plus the row itself, inside a scroll area.
static void _panel(ui::UI_Context* ctx, int rows) {
    ui::column_begin(ctx, "root", _fill(), _fill());
    const float bg[4] = {0.1f, 0.1f, 0.1f, 1};
    ui::scroll_area_begin(ctx, "panel", _fill(), _fill(), -1, -1, -1, -1, -1, bg);
    char text[32];
    for (int i = 0; i < rows; ++i) {
        int n = snprintf(text, sizeof text, "Property %d", i);
        ui::push_id(ctx, std::string_view(text, (size_t)n));
        ui::row_begin(ctx, "row", _fill(), ui::UI_Size{}, 1, 0, 0, 4, 2, 4, 2, 4);
        uint32_t label = ui::box_begin(ctx, "label", ui::Draw_Text);
        ui::box_set_text(ctx, label, std::string_view(text, (size_t)n));
        ui::box_end(ctx);
        uint32_t value = ui::box_begin(ctx, "value", ui::Clickable | ui::Draw_Text | ui::Draw_Background);
        ctx->boxes[value].size[0] = _fill();
        ui::box_set_text(ctx, value, "0.350");
        ui::signal_from_box(ctx, value);
        ui::box_end(ctx);
        uint32_t reset = ui::box_begin(ctx, "reset", ui::Clickable);
        ctx->boxes[reset].size[0] = _px(16);
        ctx->boxes[reset].size[1] = _px(16);
        ui::signal_from_box(ctx, reset);
        ui::box_end(ctx);
        ui::box_end(ctx);
        ui::pop_id(ctx);
    }
    ui::box_end(ctx);
    ui::box_end(ctx);
}

static void _report(benchmark::State& state, double total_us, int64_t frames, size_t boxes) {
    const double per_frame = frames ? total_us / (double)frames : 0;
    state.counters["cpu_us_per_frame"] = per_frame;
    state.counters["budget_ratio"] = per_frame / BUDGET_US;
    state.counters["boxes"] = (double)boxes;
}

// begin, build and end of a 3,000-box panel.
static void BM_PanelFrame(benchmark::State& state) {
    ui::UI_Context ctx;
    ui::init(&ctx, std::pmr::new_delete_resource(), DEJAVU);
    ctx.display_size[0] = 1280;
    ctx.display_size[1] = 800;
    ctx.dt = 1.0f / 60;
    ctx.mouse_pos[0] = 300;
    ctx.mouse_pos[1] = 200;
    const int rows = (int)state.range(0);
    for (int i = 0; i < 3; ++i) {  // warm: caches and arrays at their working size
        ui::begin(&ctx);
        _panel(&ctx, rows);
        ui::end(&ctx);
    }
    double total_us = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double t0 = _cpu_us();
        ui::begin(&ctx);
        _panel(&ctx, rows);
        benchmark::DoNotOptimize(ui::end(&ctx));
        total_us += _cpu_us() - t0;
        ++frames;
    }
    _report(state, total_us, frames, ctx.boxes.size());
    ui::deinit(&ctx);
}
BENCHMARK(BM_PanelFrame)->Arg(750)->Unit(benchmark::kMicrosecond);

// The four layout passes alone over an already built tree of 4,000 boxes.
static void BM_LayoutPasses(benchmark::State& state) {
    ui::UI_Context ctx;
    ui::init(&ctx, std::pmr::new_delete_resource(), DEJAVU);
    ctx.display_size[0] = 1280;
    ctx.display_size[1] = 800;
    ui::begin(&ctx);
    _panel(&ctx, 1000);  // 4,002 boxes
    const uint32_t root = ctx.root_box;
    double total_us = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double t0 = _cpu_us();
        ui::_layout_pass_1_independent(&ctx, root);
        ui::_layout_pass_2_dependent(&ctx, root);
        ui::_layout_pass_3_refit(&ctx, root);
        ui::_layout_pass_4_position(&ctx, root, 0, 0, 0, 0, 0, 0);
        total_us += _cpu_us() - t0;
        ++frames;
    }
    benchmark::DoNotOptimize(ctx.boxes.back().rect[0]);
    _report(state, total_us, frames, ctx.boxes.size());
    ui::end(&ctx);
    ui::deinit(&ctx);
}
BENCHMARK(BM_LayoutPasses)->Unit(benchmark::kMicrosecond);

// Peer: copying the same box array once, the floor of any pass that touches
// every box record.
static void BM_PeerBoxArrayCopy(benchmark::State& state) {
    std::vector<ui::UI_Box> boxes(4002), copy(4002);
    for (auto _ : state) {
        memcpy(copy.data(), boxes.data(), boxes.size() * sizeof(ui::UI_Box));
        benchmark::ClobberMemory();
    }
    state.counters["bytes_per_box"] = (double)sizeof(ui::UI_Box);
}
BENCHMARK(BM_PeerBoxArrayCopy)->Unit(benchmark::kMicrosecond);
