// Layered material throughput: one sample_material, one eval_material and one
// pdf_material per item on a four-lobe OpenPBR payload (fuzz, coat, specular,
// diffuse), beside the summed cost of the same four lobes' own sample, value
// and density routines, timed in the same run. The ratio is the price of the
// layering (lobe choice, layer albedos, attenuations, frames) over the lobes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/openpbr_luts.msl.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"
#include "renderer/shaders/bsdf.msl.h"
#include "renderer/shaders/openpbr_layering.msl.h"

namespace {

// Runs the same work along two roads, once through the layered material routines and once lobe by
// lobe, and compares their times. Both roads read one constant payload and are driven by the same
// counter values, batch after batch, so they start from the same outgoing directions. A small
// timing helper wraps each batch and adds its results to a shared sink, and the summed seconds
// become the reported rates and their ratio.
const float4 kWavelengths = float4(450.0f, 530.0f, 610.0f, 690.0f);

LobeClosure make_lobe(Lobe_Type type, float4 weight, float roughness, float ior, float4 extra) {
    LobeClosure lobe;
    std::memset(&lobe, 0, sizeof(lobe));
    lobe.type = type;
    lobe.spectral_weight = weight;
    lobe.roughness = packed_float2(roughness, roughness);
    lobe.ior = ior;
    lobe.sample_weight = 1.0f;
    lobe.extra_data = extra;
    lobe.normal = packed_float3(0.0f, 0.0f, 1.0f);
    return lobe;
}

// The lobes are stored from the outermost layer, fuzz, to the diffuse base. lobe_count must equal
// the number of slots filled, since lobes_item loops up to it and the slots beyond are only
// zeroed.
MaterialPayload four_lobe_payload() {
    MaterialPayload p;
    std::memset(&p, 0, sizeof(p));
    p.lobes[0] = make_lobe(Lobe_Type::Fuzz_LTC, float4(0.5f), 0.5f, 1.0f, float4(0.0f));
    p.lobes[1] = make_lobe(Lobe_Type::Coat, float4(1.0f), 0.2f, 1.5f, float4(0.3f, 0.0f, 0.0f, 0.0f));
    p.lobes[2] = make_lobe(Lobe_Type::Microfacet_Reflection, float4(1.0f), 0.3f, 1.5f, float4(1.0f, 0.0f, 0.0f, 1.0f));
    p.lobes[3] = make_lobe(Lobe_Type::Diffuse_EON, float4(0.8f, 0.6f, 0.4f, 0.3f), 0.3f, 1.0f, float4(0.0f));
    p.lobe_count = 4;
    p.opacity = 1.0f;
    return p;
}

// One sample, value and density of the whole payload.
float4 material_item(const MaterialPayload& p, uint32_t k) {
    // lobes_item creates its samplers from k in the same way, so the first draw gives both roads
    // the same wo.
    Sampler s = Sampler::create(uint2(k & 1023u, k >> 10), 1024u, 0u);
    const float3 ng = float3(0.0f, 0.0f, 1.0f);
    float3 wo = sample_cosine_hemisphere(s.next_2d());
    float3 wi = float3(0.0f, 0.0f, 1.0f);
    float pdf = 0.0f;
    float4 value = float4(0.0f);
    bool ok = sample_material(ng, wo, kWavelengths, s, p, wi, pdf, value, true);
    float4 f = eval_material(ng, wo, wi, kWavelengths, p, true);
    float density = pdf_material(ng, wo, wi, kWavelengths, p, true);
    // Uses the value and density from the sampling call as well as those computed separately, so
    // that neither pair is dead work the compiler could remove.
    return ok ? f * density + value * pdf : float4(0.0f);
}

// One sample, value and density of each lobe alone, in its own frame.
float4 lobes_item(const MaterialPayload& p, uint32_t k) {
    float4 sum = float4(0.0f);
    for (uint32_t i = 0; i < p.lobe_count; ++i) {
        const LobeClosure& lobe = p.lobes[i];
        // Restarted for every lobe, so each one sees the same wo and the same following draws.
        // Making the sampler and wo is thus paid four times per item here and once in
        // material_item.
        Sampler s = Sampler::create(uint2(k & 1023u, k >> 10), 1024u, 0u);
        float3 wo = sample_cosine_hemisphere(s.next_2d());
        float3 wi = float3(0.0f, 0.0f, 1.0f);
        bool ok;
        // The default serves both Coat and Microfacet_Reflection.
        switch (lobe.type) {
            case Lobe_Type::Diffuse_EON: ok = sample_diffuse(lobe, wo, s.next_2d(), wi); break;
            case Lobe_Type::Fuzz_LTC: ok = sample_fuzz_ltc(lobe, wo, s.next_2d(), wi); break;
            default: ok = sample_microfacet(lobe, wo, s.next_2d(), wi); break;
        }
        float4 f = eval_lobe(lobe, wo, wi, kWavelengths, true);
        float pdf = pdf_lobe(lobe, wo, wi, kWavelengths, true);
        sum += ok ? f * pdf : float4(0.0f);
    }
    return sum;
}

// Calls f for the half-open range from first to first + count and returns elapsed wall time; first
// = 1024 and count = 1024 covers 1024 to 2047. The sums go out through sink, which the caller must
// keep alive for the work to count.
template <class F>
double seconds_for(F&& f, uint32_t first, uint32_t count, float4& sink) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t k = first; k < first + count; ++k) sink += f(k);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void bm_four_lobe_payload_beside_its_lobes(benchmark::State& state) {
    const MaterialPayload p = four_lobe_payload();
    const uint32_t batch = 1024;
    uint32_t k = 0;
    double payload_s = 0.0, lobes_s = 0.0;
    float4 sink = float4(0.0f);
    for (auto _ : state) {
        // The clock is read twice per batch rather than per item, which spreads its cost over 1024
        // items. Both calls get the same k, which moves on only after the second.
        payload_s += seconds_for([&](uint32_t i) { return material_item(p, i); }, k, batch, sink);
        lobes_s += seconds_for([&](uint32_t i) { return lobes_item(p, i); }, k, batch, sink);
        k += batch;
        benchmark::DoNotOptimize(sink);
    }
    double items = double(state.iterations()) * batch;
    state.counters["payload_per_s"] = items / payload_s;
    state.counters["lobes_alone_per_s"] = items / lobes_s;
    // Above 1 means the layered road is slower. If the batches took 2 ms and 1 ms, this would be
    // 2, with rates of 512,000 and 1,024,000 items per second.
    state.counters["payload_over_lobes"] = payload_s / lobes_s;
    // Each item is counted once although both roads ran it, so the library's own item rate covers
    // their combined time and is lower than either counter.
    state.SetItemsProcessed(int64_t(items));
}

}  // namespace

BENCHMARK(bm_four_lobe_payload_beside_its_lobes)->Unit(benchmark::kMillisecond);
