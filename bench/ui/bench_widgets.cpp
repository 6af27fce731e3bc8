// A settings-like panel of 200 property rows (label, checkbox, text field,
// dropdown): build, layout and hit testing per frame, next to the same panel
// built from plain boxes as the peer.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ui/widgets.h"

namespace {

// Builds a scrolling panel of 200 rows each frame, either from real property widgets (argument 1)
// or from plain boxes (argument 0), and times everything from begin to end. Panel keeps the
// context and the values the widgets edit, so these persist across the frames of a run. Both
// variants share the scroll area and the per-row id scope, which leaves the row contents as the
// difference.
constexpr int ROWS = 200;
const std::string_view ITEMS[4] = {"Low", "Medium", "High", "Ultra"};

struct Panel {
    ui::UI_Context ctx;
    std::vector<std::string> names, texts;
    std::vector<bool> flags;
    std::vector<int> picks;
    Panel() : names(ROWS), texts(ROWS, "value"), flags(ROWS, false), picks(ROWS, 1) {
        ui::init(&ctx, std::pmr::get_default_resource(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        ctx.display_size[0] = 900, ctx.display_size[1] = 700;
        ctx.dt = 1.0f / 60;
        ctx.mouse_pos[0] = 400, ctx.mouse_pos[1] = 300;
        for (int i = 0; i < ROWS; ++i) names[i] = "Setting " + std::to_string(i);
    }
    ~Panel() { ui::deinit(&ctx); }
};

void BM_SettingsPanel(benchmark::State& state) {
    Panel p;
    const bool widgets = state.range(0) == 1;
    for (auto _ : state) {
        ui::begin(&p.ctx);
        const ui::UI_Size fill{ui::UI_Size_Kind::Fill, 1};
        ui::scroll_area_begin(&p.ctx, "settings", fill, fill, 4, 6, 6, 6, 6, nullptr);
        for (int i = 0; i < ROWS; ++i) {
            ui::push_id(&p.ctx, p.names[i]);
            if (widgets) {
                // Every seventh row is flagged as modified: 0, 7, up to 196, which is 29 of the
                // 200.
                ui::property_row_begin(&p.ctx, p.names[i], i % 7 == 0, nullptr, 0);
                // A vector<bool> packs its elements and has no bool to point at, so the flag goes
                // through a local and is stored back after the checkbox.
                bool v = p.flags[i];
                ui::checkbox(&p.ctx, "##on", &v);
                p.flags[i] = v;
                ui::input_text(&p.ctx, "##text", &p.texts[i], 64);
                ui::dropdown(&p.ctx, "##q", ITEMS, 4, &p.picks[i], ui::UI_Size{ui::UI_Size_Kind::Pixels, 90});
                ui::property_row_end(&p.ctx);
            } else {
                // The peer: the same number of plain boxes (about 16 per row), no widget logic.
                ui::row_begin(&p.ctx, p.names[i], fill, ui::UI_Size{});
                // Fifteen cells plus the row box make 16 boxes per row, or 3200 for the 200 rows.
                for (int k = 0; k < 15; ++k) {
                    uint32_t b = ui::box_begin(&p.ctx, "##cell", ui::Draw_Background);
                    p.ctx.boxes[b].size[0] = ui::UI_Size{ui::UI_Size_Kind::Pixels, 20};
                    p.ctx.boxes[b].size[1] = ui::UI_Size{ui::UI_Size_Kind::Pixels, 20};
                    ui::box_end(&p.ctx);
                }
                ui::box_end(&p.ctx);
            }
            ui::pop_id(&p.ctx);
        }
        ui::box_end(&p.ctx);
        ui::end(&p.ctx);
    }
    // Read after the loop, so this is the box count of the last frame.
    state.counters["boxes"] = (double)p.ctx.boxes.size();
}
BENCHMARK(BM_SettingsPanel)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

