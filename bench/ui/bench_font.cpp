/*
 * Times the two halves of text work: filling a glyph atlas and measuring a string. A font and an
 * atlas are set up together, and glyphs are cached through both. The first benchmark starts each
 * batch with nothing cached, while the second caches ASCII beforehand and only measures.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "ui/font.h"

static const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Rasterise and pack fresh glyphs: a new atlas per batch of 300 runes.
static void BM_GlyphRasterisePack(benchmark::State& state) {
    ui::UI_Font font;
    ui::font_init(&font, std::pmr::new_delete_resource(), DEJAVU);
    int64_t glyphs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ui::Font_Atlas atlas;
        ui::font_atlas_init(&atlas, std::pmr::new_delete_resource());
        // The font outlives the atlas and keeps its own glyph records, so they are emptied with
        // each new atlas; entries left from the last batch would refer to the old one.
        font.glyphs.clear();
        state.ResumeTiming();
        for (uint32_t r = 0x100; r < 0x100 + 300; ++r) {
            ui::Glyph_Quad q;
            benchmark::DoNotOptimize(ui::font_atlas_cache_glyph(&atlas, &font, r, &q));
        }
        glyphs += 300;
        state.PauseTiming();
        ui::font_atlas_deinit(&atlas);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(glyphs);
    ui::font_deinit(&font);
}
BENCHMARK(BM_GlyphRasterisePack);

static void BM_MeasureText(benchmark::State& state) {
    ui::UI_Font font;
    ui::Font_Atlas atlas;
    ui::font_init(&font, std::pmr::new_delete_resource(), DEJAVU);
    ui::font_atlas_init(&atlas, std::pmr::new_delete_resource());
    // Loads the characters of the sample text before the loop, so no rasterising is timed.
    ui::font_cache_ascii(&atlas, &font);
    const std::string text = "Base Color  Roughness 0.350  Metalness";
    for (auto _ : state) benchmark::DoNotOptimize(ui::measure_text(&font, text));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
    ui::font_deinit(&font);
    ui::font_atlas_deinit(&atlas);
}
BENCHMARK(BM_MeasureText);
