// The sampler's quality where it shows: a rough metal sphere (roughness 0.3),
// a rough glass sphere and a red diffuse sphere on a grey ground, under a
// constant dome and a rectangle light; 96 x 64 pixels, up to 12 bounces,
// roulette from the third, the kernel text compiled by the run-time compiler
// as the program does.
//
// Sampler_Convergence renders the scene twice, the second image two pixels
// wider with the same camera and vertical field of view, so that pixel x of
// the first sees exactly what pixel x + 1 of the second sees through another
// pixel index. The two differ by the noise of two independent estimates of
// the same values: per region (ground, metal, glass, diffuse) the mean
// absolute difference over all but the 10 % most different pixels, relative
// to the region's mean, at 512 and at 2048 samples, and their ratio, which is
// 0.5 (or less) when every pixel converges to its value and near 1 when
// pixels converge to values of their own.
//
// Sampler_Error_Against_Reference measures the relative RMSE per region of
// one render at 25, 512 and 2048 samples against a reference of 2 x 8192
// samples of the independent peer below (independent random numbers, so it
// shares no structure with the sampler under test); the reference's own
// noise, from the difference of its two halves, is taken out of the squared
// error. The error falls like 1/sqrt(n) (or faster) when every pixel
// converges to its value: "_ratio", the error at 2048 samples over that at
// 512, is then 0.5 or less; a pixel converging to a value of its own leaves
// it near 1. "_former" is the same for the former sampler (below).
//
// Sampler_Variance_25 renders 64 runs of 25 samples, from sample numbers 1024
// apart, with the product and two peers, interleaved: the same kernels with
// every draw an independent random number (a hash of pixel, sample and
// dimension), and the former sampler, whose draws were the golden-ratio and
// plastic-constant recurrences rotated per pixel and dimension. Per region:
// - "_variance", "_over_independent", "_over_former": the spread of a
//   pixel's 25-sample estimates around their own mean, as a share of the
//   peers'. Ratios below 1 are what the quasi-random sampler gains;
// - "_error_over_*": the mean squared error of those estimates against the
//   reference, the spread plus the square of any offset all runs of a pixel
//   share. A sampler whose pixels converge to values of their own has such an
//   offset, which its spread does not show; this is the figure of what a
//   25-sample image is worth.
// It also gives the time per sample against both peers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "renderer/shaders/shader_sources.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "compiled_kernels.h"
#include "wavefront_scene.h"

namespace {

constexpr uint32_t WIDTH = 96, HEIGHT = 64, BOUNCES = 12;
constexpr const char* REGIONS[4] = {"ground", "metal", "glass", "diffuse"};

// A diffuse lobe (kind 0), a rough conductor (1) or rough glass (2), with the
// base colour and roughness of the uniform block.
const char* const MATERIAL = R"(
[[visible]] void bench_sampler_material(thread const ShadingContext& ctx, thread MaterialPayload& payload,
                                        ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    (void)ResourceDescriptorHeap;
    device const Material_Uniforms* u = (device const Material_Uniforms*)ctx.uniforms_addr;
    payload.opacity = 1.0f;
    if ((ctx.flags & 2u) != 0u) return;
    float3 base = float3(u->scalars[0], u->scalars[1], u->scalars[2]);
    int kind = u->ints[0];
    float r = u->scalars[6];
    payload.lobes[0].type = kind == 0 ? Lobe_Type::Diffuse_EON
                          : kind == 1 ? Lobe_Type::Conductor_F82 : Lobe_Type::Microfacet_Transmission;
    payload.lobes[0].spectral_weight = kind == 2 ? float4(1.0f) : uplift_rgb_to_spectrum(base, ctx.wavelengths);
    payload.lobes[0].normal = ctx.normal;
    payload.lobes[0].roughness = float2(r, r);
    payload.lobes[0].ior = kind == 2 ? 1.5f : (kind == 1 ? 0.0f : 1.0f);
    payload.lobes[0].sample_weight = 1.0f;
    payload.lobes[0].extra_data = kind == 1 ? float4(1.0f) : (kind == 2 ? float4(0.0f, 0.0f, 1.0f, 1.0f) : float4(0.0f));
    payload.lobes[0].flags = 0;
    payload.lobe_count = 1u;
}
)";

// The peer's draws: independent numbers, one hash of pixel, sample and
// dimension each, in place of the sampler's own (its layout of dimensions
// stays).
const char* const INDEPENDENT_DRAWS = R"(    float independent(uint d) const thread {
        return sampler_unit_float(pcg_hash(pixel_idx * 0x9E3779B9u + pcg_hash(sample_idx * 0x85EBCA6Bu + pcg_hash(d))));
    }
    float next_1d() thread {
        dimension += 1u;
        return independent(dimension);
    }
    float2 next_2d() thread {
        dimension += 2u;
        return float2(independent(dimension - 1u), independent(dimension));
    }
};
)";

// The former sampler's draws, the second peer: the golden-ratio and
// plastic-constant recurrences over the sample index, rotated per pixel and
// dimension (its wavelength rotation is the product's).
const char* const ROTATED_DRAWS = R"(    float rotation(uint d) const thread {
        uint h = pcg_hash(pixel_idx ^ pcg_hash(d));
        return rand_float(h);
    }
    static float wrap(float x) {
        float f = x - floor(x);
        return f < 0x1.fffffep-1f ? f : 0x1.fffffep-1f;
    }
    float next_1d() thread {
        dimension += 1u;
        return wrap(float(sample_idx) * 0.618033988749895f + rotation(dimension));
    }
    float2 next_2d() thread {
        dimension += 2u;
        float s = float(sample_idx);
        return float2(wrap(s * 0.7548776662466927f + rotation(dimension - 1u)),
                      wrap(s * 0.5698402909980532f + rotation(dimension)));
    }
};
)";

// The kernel text with a peer's draws (with `wavelength` in place of the
// wavelength rotation when it is not empty), or "" when the text no longer
// has the places they replace.
std::string peer_text(std::string text, const char* draws, const std::string& wavelength_draw) {
    const size_t npos = std::string::npos;
    const size_t sampler = text.find("struct Sampler {");
    const size_t next = sampler == npos ? npos : text.find("float next_1d()", sampler);
    const size_t end = next == npos ? npos : text.find("\n};\n", next);
    const std::string wavelength = "golden_ratio_sequence(s.sample_index)";
    const size_t w = end == npos ? npos : text.find(wavelength, end);
    if (w == npos) return "";
    if (!wavelength_draw.empty()) text.replace(w, wavelength.size(), wavelength_draw);
    const size_t line = text.rfind('\n', next) + 1;  // the draws from their first line to the struct's end
    text.replace(line, end + 4 - line, draws);
    return text;
}

Material_Uniforms material(int kind, float r, float g, float b, float roughness) {
    Material_Uniforms m = {};
    m.scalars[0] = r;
    m.scalars[1] = g;
    m.scalars[2] = b;
    m.scalars[3] = 1.0f;
    m.scalars[6] = roughness;
    m.ints[0] = kind;
    return m;
}

struct Image {
    uint32_t width = 0;
    std::vector<float> rgba;
    double luminance(uint32_t x, uint32_t y) const {
        const float* p = &rgba[(size_t(y) * width + x) * 4];
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
};

struct Bench : wf_test::Kernel_Host {
    wf_test::Gpu_Scene gpu;
    wf_test::Target narrow, wide;
    wf_test::Compiled_Kernels product, independent, rotated;
    bool ok = false;
    std::vector<uint32_t> regions[4];  // pixels (y * WIDTH + x) away from each region's edges

    bool compile(wf_test::Compiled_Kernels* c, const std::string& text) {
        return !text.empty() && wf_test::compile_kernels(&device, "#define CUSTOM_EVALUATE_MATERIAL_0 1\n" + text + MATERIAL,
                                                         "bench_sampler_material", c);
    }

    Bench() {
        wf_test::Scene s;
        s.meshes.push_back(wf_test::make_quad({-20, 0, -20}, {0, 0, 40}, {40, 0, 0}));
        s.instances.push_back({0, 0});
        s.materials.push_back(material(0, 0.5f, 0.5f, 0.5f, 0.0f));
        s.materials.push_back(material(1, 0.9f, 0.75f, 0.5f, 0.3f));
        s.materials.push_back(material(2, 1.0f, 1.0f, 1.0f, 0.1f));
        s.materials.push_back(material(0, 0.7f, 0.08f, 0.06f, 0.0f));
        for (uint32_t i = 0; i < 3; ++i) {
            s.meshes.push_back(wf_test::make_sphere({-2.2f + 2.2f * float(i), 1.0f, 0.0f}, 1.0f, 96, 192));
            s.instances.push_back({i + 1, i + 1});
        }
        s.lights.push_back(wf_test::rect_light({-1.0f, 5.0f, 3.0f}, {1, 0, 0}, {0, 0, 1}, 2.0f, 1.5f, {1, 1, 1}, 60.0f));
        s.infinite_lights.push_back(wf_test::ambient_light(0.45f, 0.5f, 0.6f));
        const std::string text(renderer::kernel_source_text());
        ok = wf_test::upload_scene(&device, &queue, &pool, s, nullptr, &gpu) &&
             wf_test::create_target(&device, WIDTH, HEIGHT, &narrow) &&
             wf_test::create_target(&device, WIDTH + 2, HEIGHT, &wide) && compile(&product, text) &&
             compile(&independent, peer_text(text, INDEPENDENT_DRAWS, "sampler.independent(0xFFFFFFFFu)")) &&
             compile(&rotated, peer_text(text, ROTATED_DRAWS, ""));
        if (!ok) return;
        // Sample 0 records each pixel's primary hit (the instance + 1).
        run(product, &narrow, 0, 1);
        const Ray* rays = narrow.rays();
        for (uint32_t y = 1; y + 1 < HEIGHT; ++y)
            for (uint32_t x = 1; x + 1 < WIDTH; ++x) {
                const uint32_t id = rays[y * WIDTH + x]._pad.y;
                bool inside = id >= 1 && id <= 4;
                for (int dy = -1; dy <= 1 && inside; ++dy)
                    for (int dx = -1; dx <= 1 && inside; ++dx) inside = rays[(y + dy) * WIDTH + x + dx]._pad.y == id;
                if (inside) regions[id - 1].push_back(y * WIDTH + x);
            }
    }

    void run(const wf_test::Compiled_Kernels& c, wf_test::Target* t, uint32_t first, uint32_t count) {
        Frame_Uniforms fu = wf_test::frame_uniforms(
            *t, gpu, wf_test::camera_block({0, 2.2f, 7}, {0, 0.9f, 0}, {0, 1, 0}, 2.6f), BOUNCES);
        fu.callables_idx = c.table.slot;
        fu.integrator.rr_min_bounces = 3;
        wf_test::render(&queue, &pool, c.set(), t, fu, first, count);
    }

    // The reference: two halves of 8192 samples of independent random
    // numbers, from sample numbers far from any render's, made once.
    Image reference_a, reference_b;
    void make_reference() {
        if (!reference_a.rgba.empty()) return;
        constexpr uint32_t REFERENCE_HALF = 8192;
        reference_a = render(independent, &narrow, 1u << 24, REFERENCE_HALF);
        reference_b = render(independent, &narrow, 1u << 25, REFERENCE_HALF);
    }

    // The reference's luminance at pixel p (y * WIDTH + x) and the variance of
    // its own noise there, from the difference of its two halves.
    struct Reference_Pixel {
        double value, noise;
    };
    Reference_Pixel reference_pixel(uint32_t p) const {
        const uint32_t x = p % WIDTH, y = p / WIDTH;
        const double a = reference_a.luminance(x, y), b = reference_b.luminance(x, y);
        return {0.5 * (a + b), 0.25 * (a - b) * (a - b)};
    }

    // Renders `count` samples from `first`, the accumulation restarted.
    Image render(const wf_test::Compiled_Kernels& c, wf_test::Target* t, uint32_t first, uint32_t count) {
        std::memset(t->accumulation(), 0, size_t(t->width) * t->height * 16);
        run(c, t, first, count);
        return {t->width, wf_test::read_output(*t)};
    }
};

Bench& bench() {
    static Bench* b = new Bench();
    return *b;
}

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void Sampler_Convergence(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("scene or kernels");
    double difference[2][4] = {};
    for (auto _ : state) {
        // 512 samples, then 1536 more on both images.
        for (int step = 0; step < 2; ++step) {
            const uint32_t first = step == 0 ? 0u : 512u, count = step == 0 ? 512u : 1536u;
            if (step == 0) {
                std::memset(b.narrow.accumulation(), 0, size_t(WIDTH) * HEIGHT * 16);
                std::memset(b.wide.accumulation(), 0, size_t(WIDTH + 2) * HEIGHT * 16);
            }
            b.run(b.product, &b.narrow, first, count);
            b.run(b.product, &b.wide, first, count);
            const Image n{WIDTH, wf_test::read_output(b.narrow)}, w{WIDTH + 2, wf_test::read_output(b.wide)};
            for (int r = 0; r < 4; ++r) {
                std::vector<double> diff;
                double sum = 0.0;
                for (uint32_t p : b.regions[r]) {
                    const uint32_t x = p % WIDTH, y = p / WIDTH;
                    diff.push_back(std::fabs(n.luminance(x, y) - w.luminance(x + 1, y)));
                    sum += n.luminance(x, y);
                }
                // All but the 10 % most different pixels: the odd caustic
                // path must not decide.
                std::sort(diff.begin(), diff.end());
                const size_t kept = std::max<size_t>(1, diff.size() * 9 / 10);
                double kept_sum = 0.0;
                for (size_t i = 0; i < kept && i < diff.size(); ++i) kept_sum += diff[i];
                difference[step][r] = (kept_sum / double(kept)) / std::max(sum / double(diff.size()), 1e-12);
            }
        }
    }
    for (int r = 0; r < 4; ++r) {
        state.counters[std::string(REGIONS[r]) + "_512"] = difference[0][r];
        state.counters[std::string(REGIONS[r]) + "_2048"] = difference[1][r];
        state.counters[std::string(REGIONS[r]) + "_ratio"] = difference[1][r] / difference[0][r];
    }
}
BENCHMARK(Sampler_Convergence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Sampler_Error_Against_Reference(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("scene or kernels");
    constexpr uint32_t COUNTS[3] = {25, 512, 2048};
    double error[2][3][4] = {};  // the product's, the former sampler's
    for (auto _ : state) {
        b.make_reference();
        for (int peer = 0; peer < 2; ++peer) {
            const wf_test::Compiled_Kernels& c = peer == 0 ? b.product : b.rotated;
            std::memset(b.narrow.accumulation(), 0, size_t(WIDTH) * HEIGHT * 16);
            uint32_t done = 0;
            for (int k = 0; k < 3; ++k) {
                b.run(c, &b.narrow, done, COUNTS[k] - done);
                done = COUNTS[k];
                const Image im{WIDTH, wf_test::read_output(b.narrow)};
                for (int r = 0; r < 4; ++r) {
                    double squared = 0.0, reference_noise = 0.0, mean = 0.0;
                    for (uint32_t p : b.regions[r]) {
                        const Bench::Reference_Pixel ref = b.reference_pixel(p);
                        const double e = im.luminance(p % WIDTH, p / WIDTH) - ref.value;
                        squared += e * e;
                        reference_noise += ref.noise;
                        mean += ref.value;
                    }
                    const double n = double(b.regions[r].size());
                    mean /= n;
                    error[peer][k][r] = std::sqrt(std::max(0.0, (squared - reference_noise) / n)) / mean;
                }
            }
        }
    }
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 3; ++k) {
            state.counters[std::string(REGIONS[r]) + "_" + std::to_string(COUNTS[k])] = error[0][k][r];
            state.counters[std::string(REGIONS[r]) + "_former_" + std::to_string(COUNTS[k])] = error[1][k][r];
        }
        state.counters[std::string(REGIONS[r]) + "_ratio"] = error[0][2][r] / error[0][1][r];
        state.counters[std::string(REGIONS[r]) + "_former_ratio"] = error[1][2][r] / error[1][1][r];
    }
}
BENCHMARK(Sampler_Error_Against_Reference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Sampler_Variance_25(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("scene or kernels");
    constexpr uint32_t RUNS = 64, SAMPLES = 25;
    // The product, the independent peer and the former sampler.
    const wf_test::Compiled_Kernels* kernels[3] = {&b.product, &b.independent, &b.rotated};
    double variance[3][4] = {}, error[3][4] = {}, seconds[3] = {};
    for (auto _ : state) {
        b.make_reference();
        std::vector<double> sum[3], squares[3];
        for (int k = 0; k < 3; ++k) sum[k].assign(size_t(WIDTH) * HEIGHT, 0.0), squares[k].assign(sum[k].size(), 0.0);
        // Runs of the three kernels interleaved, so that the machine's load
        // falls on each alike.
        for (uint32_t run = 0; run < RUNS; ++run)
            for (int k = 0; k < 3; ++k) {
                const double t0 = process_cpu_seconds();
                const Image im = b.render(*kernels[k], &b.narrow, 1024u * run, SAMPLES);
                seconds[k] += process_cpu_seconds() - t0;
                for (uint32_t p = 0; p < sum[k].size(); ++p) {
                    const double v = im.luminance(p % WIDTH, p / WIDTH);
                    sum[k][p] += v;
                    squares[k][p] += v * v;
                }
            }
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < 4; ++r) {
                double var = 0.0, mean = 0.0;
                for (uint32_t p : b.regions[r]) {
                    const double m = sum[k][p] / RUNS;
                    var += (squares[k][p] - RUNS * m * m) / (RUNS - 1);
                    mean += m;
                }
                mean /= double(b.regions[r].size());
                variance[k][r] = var / double(b.regions[r].size()) / (mean * mean);
                // The mean squared error against the reference, its own noise
                // taken out: the spread plus the square of any error every run
                // of the pixel shares.
                double squared = 0.0, reference_mean = 0.0;
                for (uint32_t p : b.regions[r]) {
                    const Bench::Reference_Pixel ref = b.reference_pixel(p);
                    const double m = sum[k][p] / RUNS;
                    squared += (squares[k][p] - RUNS * m * m) / RUNS + (m - ref.value) * (m - ref.value) - ref.noise;
                    reference_mean += ref.value;
                }
                reference_mean /= double(b.regions[r].size());
                error[k][r] = squared / double(b.regions[r].size()) / (reference_mean * reference_mean);
            }
    }
    for (int r = 0; r < 4; ++r) {
        state.counters[std::string(REGIONS[r]) + "_variance"] = variance[0][r];
        state.counters[std::string(REGIONS[r]) + "_over_independent"] = variance[0][r] / variance[1][r];
        state.counters[std::string(REGIONS[r]) + "_former_over_independent"] = variance[2][r] / variance[1][r];
        state.counters[std::string(REGIONS[r]) + "_over_former"] = variance[0][r] / variance[2][r];
        state.counters[std::string(REGIONS[r]) + "_error_over_former"] = error[0][r] / error[2][r];
        state.counters[std::string(REGIONS[r]) + "_error_over_independent"] = error[0][r] / error[1][r];
        state.counters[std::string(REGIONS[r]) + "_former_error_over_independent"] = error[2][r] / error[1][r];
    }
    state.counters["cpu_ms_per_sample"] = 1000.0 * seconds[0] / (RUNS * SAMPLES);
    state.counters["time_over_independent"] = seconds[0] / seconds[1];
    state.counters["time_over_former"] = seconds[0] / seconds[2];
}
BENCHMARK(Sampler_Variance_25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
