// The render-settings panel: the property inspector over the integrator and
// film records with defaults (build, layout and primitives per frame), next to
// the same rows written by hand with the same widgets as the peer. The ratio
// is the inspector's own cost per frame (schema lookups, ids, dispatch);
// the target for the inspector is under 0.3 ms per frame on one thread.

#include <benchmark/benchmark.h>

#include "renderer/types.h"
#include "ui/property_inspector.h"
#include "ui/widgets.h"
#include "ui/widgets_numeric.h"

namespace {

// Times one frame of a settings panel built in two ways over the same context and records: with
// argument 1 the inspector walks each record through property_struct, with argument 0 hand_written
// issues the rows itself through row. Both run between the same begin, column, box_end and end
// calls, so the gap between the two timings comes from how the rows are produced. Panel holds the
// context and, for each settings type, a current record and its defaults; a new one is made for
// each call of the benchmark function.
struct Panel {
    ui::UI_Context ctx;
    renderer::Integrator_Settings integrator, integrator_defaults;
    renderer::Film_Settings film, film_defaults;
    Panel() {
        ui::init(&ctx, std::pmr::get_default_resource(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        ctx.display_size[0] = 520, ctx.display_size[1] = 720;
        ctx.dt = 1.0f / 60;
        ctx.mouse_pos[0] = 300, ctx.mouse_pos[1] = 200;
        // Current value and default are assigned together so these rows compare equal and are
        // drawn as unmodified.
        integrator.samples_per_pixel = integrator_defaults.samples_per_pixel = 256;
        integrator.max_bounces = integrator_defaults.max_bounces = 8;
        integrator.clamp_radiance = integrator_defaults.clamp_radiance = 10;
        film.gamma = film_defaults.gamma = 2.2f;
        film.contrast = film_defaults.contrast = 1;
        film.saturation = film_defaults.saturation = 1;
        // Only the current record is set here. The default keeps whatever Film_Settings
        // initialises it to, so the Exposure row counts as modified whenever that is not 1.5.
        film.exposure_ev = 1.5f;
    }
    ~Panel() { ui::deinit(&ctx); }
};

const ui::UI_Size FILL{ui::UI_Size_Kind::Fill, 1};

// One hand-written row: what the inspector draws for a field, without it.
template <class Draw>
void row(Panel& p, std::string_view label, bool modified, bool* reset, Draw draw) {
    ui::property_row_begin(&p.ctx, label, modified, reset, 115);
    // Each row names its widget "##v", so the label is pushed as an id scope to tell the rows
    // apart. Labels must therefore differ within a section, and the pop has to follow draw.
    ui::push_id(&p.ctx, label);
    draw();
    ui::pop_id(&p.ctx);
    ui::property_row_end(&p.ctx);
}

void hand_written(Panel& p) {
    bool reset = false;
    auto& in = p.integrator;
    const auto& id = p.integrator_defaults;
    // Edits an unsigned field through a float copy, because slider_float works on a float. The
    // conversion back truncates, so 7.9 is stored as 7; whole numbers up to 4096, the largest
    // limit used here, are exact in a float.
    auto uint_slider = [&](std::string_view label, uint32_t* v, uint32_t def, float lo, float hi, bool log) {
        row(p, label, *v != def, &reset, [&] {
            float f = float(*v);
            if (ui::slider_float(&p.ctx, "##v", &f, "%d", FILL, true, lo, hi, 1, float(def), log)) *v = uint32_t(f);
        });
    };
    // Passes the field itself to the slider, with no copy to write back. The modified test is an
    // exact float comparison, so the smallest difference from the default marks the row.
    auto float_slider = [&](std::string_view label, float* v, float def, float lo, float hi, float step,
                            const char* fmt) {
        row(p, label, *v != def, &reset,
            [&] { ui::slider_float(&p.ctx, "##v", v, fmt, FILL, false, lo, hi, step, def); });
    };
    static const std::string_view TONEMAPS[4] = {"Linear", "ACES", "AgX", "Filmic"};
    static const std::string_view QUALITY[3] = {"Auto Interactive", "Fast Approximate", "High Quality"};
    // The rows and the matching section end run only when begin returns true; a section that
    // returns false costs just the begin call.
    if (ui::collapsing_section_begin(&p.ctx, "Sampling")) {
        uint_slider("Target Samples", &in.samples_per_pixel, id.samples_per_pixel, 1, 4096, true);
        row(p, "Light Tree BVH", false, &reset, [&] { ui::checkbox(&p.ctx, "##v", &in.use_light_tree); });
        ui::collapsing_section_end(&p.ctx);
    }
    if (ui::collapsing_section_begin(&p.ctx, "Light Paths")) {
        uint_slider("Max Bounces", &in.max_bounces, id.max_bounces, 1, 16, false);
        uint_slider("RR Start Bounce", &in.rr_min_bounces, id.rr_min_bounces, 0, 12, false);
        uint_slider("Transparent Shadow Steps", &in.transparent_shadow_steps, id.transparent_shadow_steps, 0, 16, false);
        ui::collapsing_section_end(&p.ctx);
    }
    if (ui::collapsing_section_begin(&p.ctx, "Clamping")) {
        float_slider("Clamp Indirect", &in.clamp_radiance, id.clamp_radiance, 0, 20, 0.5f, "%.2f");
        ui::collapsing_section_end(&p.ctx);
    }
    auto& f = p.film;
    const auto& fd = p.film_defaults;
    if (ui::collapsing_section_begin(&p.ctx, "Color Management")) {
        int t = int(f.tonemap_mode), q = int(f.postprocess_quality);
        row(p, "View Transform", false, &reset, [&] { ui::dropdown(&p.ctx, "##v", TONEMAPS, 4, &t, FILL); });
        row(p, "Postprocess Quality", false, &reset, [&] { ui::dropdown(&p.ctx, "##v", QUALITY, 3, &q, FILL); });
        row(p, "HDR Viewport (EDR)", false, &reset, [&] { ui::checkbox(&p.ctx, "##v", &f.hdr_viewport); });
        float_slider("Exposure", &f.exposure_ev, fd.exposure_ev, -10, 10, 0.1f, "%.2f EV");
        float_slider("Gamma", &f.gamma, fd.gamma, 0.5f, 3, 0.05f, "%.2f");
        float_slider("Contrast", &f.contrast, fd.contrast, 0.5f, 2, 0.02f, "%.2f");
        float_slider("Saturation", &f.saturation, fd.saturation, 0, 2, 0.02f, "%.2f");
        ui::collapsing_section_end(&p.ctx);
    }
}

void BM_RenderSettingsPanel(benchmark::State& state) {
    Panel p;
    const bool inspector = state.range(0) == 1;
    for (auto _ : state) {
        ui::begin(&p.ctx);
        // This column stays open around whichever path runs and is closed by the box_end after the
        // branch, so both paths must leave their own boxes balanced.
        ui::column_begin(&p.ctx, "settings", FILL, FILL, 0, 0, 0, 6);
        if (inspector) {
            ui::property_struct(&p.ctx, &p.integrator, p.integrator_defaults);
            ui::property_struct(&p.ctx, &p.film, p.film_defaults);
        } else {
            hand_written(p);
        }
        ui::box_end(&p.ctx);
        benchmark::DoNotOptimize(ui::end(&p.ctx));
    }
    state.SetLabel(inspector ? "property_struct" : "hand-written rows (peer)");
}
BENCHMARK(BM_RenderSettingsPanel)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
