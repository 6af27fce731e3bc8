// An open colour picker: build, layout and hit testing per frame (begin ..
// end), next to a peer frame of as many plain fixed boxes. Arguments: 0 box
// canvas, 1 wheel canvas, 2 the peer.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "ui/widgets_color.h"

namespace {

struct Frame_Context {
    ui::UI_Context ctx;
    Frame_Context() {
        ui::init(&ctx, std::pmr::get_default_resource(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        ctx.display_size[0] = 900, ctx.display_size[1] = 700;
        ctx.dt = 1.0f / 60;
        ctx.mouse_pos[0] = 150, ctx.mouse_pos[1] = 100;  // over the canvas
    }
    ~Frame_Context() { ui::deinit(&ctx); }
};

// Builds one whole frame and returns how many boxes it holds, the panel included. The peer uses
// that number to match the picker's load.
int picker_frame(ui::UI_Context* ctx, float* color) {
    ui::begin(ctx);
    const ui::UI_Size w{ui::UI_Size_Kind::Pixels, 300, 300, 300, 1}, fit{};
    ui::column_begin(ctx, "panel", w, fit);
    ui::color_picker(ctx, "Tint", color, true, 0);
    ui::box_end(ctx);
    ui::end(ctx);
    return (int)ctx->boxes.size();
}

void BM_ColorPickerFrame(benchmark::State& state) {
    Frame_Context f;
    float color[4] = {2, 1, 0.5f, 1};
    const int mode = (int)state.range(0);
    // This first frame creates the picker, so its state can be looked up by key and switched
    // before anything is timed.
    int boxes = picker_frame(&f.ctx, color);
    ui::Color_Picker_State* st = ui::color_picker_state(&f.ctx, ui::color_picker_key(&f.ctx, "Tint"));
    // Modes 0 and 2 both leave the box canvas on, so the peer is sized after the box picker, not
    // the wheel.
    st->use_wheel = mode == 1;
    // Runs after the switch, so the count belongs to the chosen canvas and the timed frames start
    // from a settled interface.
    for (int i = 0; i < 3; ++i) boxes = picker_frame(&f.ctx, color);
    if (mode == 2) {
        for (auto _ : state) {
            ui::begin(&f.ctx);
            const ui::UI_Size w{ui::UI_Size_Kind::Pixels, 300, 300, 300, 1}, fit{};
            ui::column_begin(&f.ctx, "panel", w, fit);
            for (int i = 0; i < boxes; ++i) {
                char label[16];
                // A different label per box (b0, b1, ...) gives each its own identity.
                const int n = snprintf(label, sizeof label, "b%d", i);
                const uint32_t b = ui::box_begin(&f.ctx, std::string_view(label, (size_t)n), ui::Clickable | ui::Draw_Background);
                // A fixed 20 by 4 pixels, so the peer has no text to measure or children to fit.
                f.ctx.boxes[b].size[0] = ui::UI_Size{ui::UI_Size_Kind::Pixels, 20, 20, 20, 1};
                f.ctx.boxes[b].size[1] = ui::UI_Size{ui::UI_Size_Kind::Pixels, 4, 4, 4, 1};
                ui::signal_from_box(&f.ctx, b);
                ui::box_end(&f.ctx);
            }
            ui::box_end(&f.ctx);
            ui::end(&f.ctx);
        }
    } else {
        for (auto _ : state) benchmark::DoNotOptimize(picker_frame(&f.ctx, color));
    }
    // For the peer this is still the picker's count; its own panel box comes on top of it.
    state.counters["boxes"] = boxes;
}
// Counts CPU time of the whole process, so work on other threads would be included.
BENCHMARK(BM_ColorPickerFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
