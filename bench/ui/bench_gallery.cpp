// The texture gallery's frame (begin .. end) with an open dialog over a
// catalogue of 50 and of 1,000 entries, in the same run: only the visible
// rows are built, so the two should cost about the same. The reported
// counter "cards" is the number of cards built per frame.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "ui/widgets_asset.h"

namespace {

struct Gallery_Frame {
    ui::UI_Context ctx;
    std::vector<std::string> names;
    std::vector<ui_nodes::Texture_Catalog_Entry> entries;
    int64_t slot = 3;

    explicit Gallery_Frame(int n) {
        ui::init(&ctx, std::pmr::get_default_resource(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        ctx.display_size[0] = 1280, ctx.display_size[1] = 800;
        ctx.dt = 1.0f / 60;
        ctx.mouse_pos[0] = 640, ctx.mouse_pos[1] = 400;  // over the grid
        names.resize((size_t)n);
        for (int i = 0; i < n; ++i) names[(size_t)i] = "texture_" + std::to_string(i) + ".png";
        for (int i = 0; i < n; ++i) {
            ui_nodes::Texture_Catalog_Entry e;
            e.slot_index = i;
            e.gpu_texture_index = (uint32_t)(10 + i);
            e.name = names[(size_t)i];
            e.path = names[(size_t)i];
            e.width = e.height = 512;
            entries.push_back(e);
        }
        frame();
        // Open the gallery: the picker's state sits under its row's id.
        for (const ui::UI_Box& b : ctx.boxes)
            if (b.label == "Texture##bench") ui::state_get<ui::_Texture_Gallery_Modal_State>(&ctx, b.id)->is_open = true;
        for (int i = 0; i < 3; ++i) frame();
    }
    ~Gallery_Frame() { ui::deinit(&ctx); }

    int frame() {
        ui::begin(&ctx);
        const ui::UI_Size fill{ui::UI_Size_Kind::Fill, 1, 0, 0, 0};
        ui::column_begin(&ctx, "panel", fill, fill);
        ui::texture_slot_picker(&ctx, "Texture##bench", &slot, entries);
        ui::box_end(&ctx);
        const int n = ui::end(&ctx);
        common::temp_free_all();
        return n;
    }
    int cards() const {
        int n = 0;
        for (const ui::UI_Box& b : ctx.boxes) n += b.label.rfind("##TexGalleryCard_", 0) == 0;
        return n;
    }
};

void BM_GalleryFrame(benchmark::State& state) {
    Gallery_Frame f((int)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(f.frame());
    state.counters["cards"] = f.cards();
}
BENCHMARK(BM_GalleryFrame)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
