// Lobe throughput: one sample, one evaluation and one density per iteration,
// for each lobe kind, on a single core. Directions vary per iteration so that
// every branch of the routines is exercised.
#include <benchmark/benchmark.h>

#include <cstring>

#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/openpbr_luts.msl.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"
#include "renderer/shaders/bsdf.msl.h"

namespace {

// Builds one fixed lobe per benchmark argument and times a sample, evaluate and density chain on
// it. The sampled direction feeds the other two routines, and all three results meet in a sink so
// that none can be dropped. Lobe normals and the outgoing directions share a frame whose up axis
// is +z. The argument also indexes the label table, so the lobe switch, the labels and the
// registered range must keep the same order.
LobeClosure make_lobe(Lobe_Type type, float4 weight, float2 roughness, float ior, float4 extra, uint8_t flags) {
    LobeClosure lobe;
    // Fields not set below stay zero instead of holding indeterminate bytes.
    std::memset(&lobe, 0, sizeof(lobe));
    lobe.type = type;
    lobe.spectral_weight = weight;
    lobe.roughness = packed_float2(roughness.x, roughness.y);
    lobe.ior = ior;
    lobe.sample_weight = 1.0f;
    lobe.extra_data = extra;
    lobe.flags = flags;
    lobe.normal = packed_float3(0.0f, 0.0f, 1.0f);
    return lobe;
}

// Any kind outside 0 to 5 falls through to Thin_Film, so a new lobe needs its own case before the
// default as well as a label and a wider range.
LobeClosure lobe_for(int kind) {
    const float4 white = float4(1.0f);
    switch (kind) {
        case 0: return make_lobe(Lobe_Type::Diffuse_EON, float4(0.8f), float2(0.5f), 1.0f, float4(0.0f), 0);
        case 1: return make_lobe(Lobe_Type::Microfacet_Reflection, white, float2(0.3f, 0.5f), 1.5f, float4(0.0f), 0);
        case 2: return make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.3f), 1.5f, float4(0.0f), 0);
        case 3: return make_lobe(Lobe_Type::Conductor_F82, float4(0.9f, 0.7f, 0.5f, 0.4f), float2(0.4f), 1.5f,
                                 float4(0.8f), 0);
        case 4: return make_lobe(Lobe_Type::Coat, white, float2(0.2f), 1.5f, float4(0.0f), 0);
        case 5: return make_lobe(Lobe_Type::Fuzz_LTC, white, float2(0.5f), 1.0f, float4(0.0f), 0);
        default: return make_lobe(Lobe_Type::Thin_Film, white, float2(0.3f), 1.5f, float4(0.4f, 1.33f, 1.5f, 0.0f), 0);
    }
}

void bm_lobe(benchmark::State& state) {
    const LobeClosure lobe = lobe_for(int(state.range(0)));
    const float4 wavelengths = float4(450.0f, 530.0f, 610.0f, 690.0f);
    uint32_t k = 0;
    float4 sink = float4(0.0f);
    for (auto _ : state) {
        // A fresh sampler per iteration, placed by k: 1023 gives (1023, 0) and 1024 gives (0, 1).
        Sampler s = Sampler::create(uint2(k & 1023u, k >> 10), 1024u, 0u);
        ++k;
        float2 a = s.next_2d();
        float3 wo = sample_cosine_hemisphere(a);
        // Gives wi a defined value in case sampling fails, because the evaluation and density
        // below run whatever ok says.
        float3 wi = float3(0.0f, 0.0f, 1.0f);
        bool ok;
        // Microfacet_Reflection, Coat and Thin_Film share the default. Transmission takes the
        // sampler itself and the wavelengths, where the others take one 2D draw.
        switch (lobe.type) {
            case Lobe_Type::Diffuse_EON: ok = sample_diffuse(lobe, wo, s.next_2d(), wi); break;
            case Lobe_Type::Conductor_F82: ok = sample_conductor_f82(lobe, wo, s.next_2d(), wi); break;
            case Lobe_Type::Fuzz_LTC: ok = sample_fuzz_ltc(lobe, wo, s.next_2d(), wi); break;
            case Lobe_Type::Microfacet_Transmission:
                ok = sample_microfacet_transmission(lobe, wo, wavelengths, s, wi, true);
                break;
            default: ok = sample_microfacet(lobe, wo, s.next_2d(), wi); break;
        }
        float4 f = eval_lobe(lobe, wo, wi, wavelengths, true);
        float pdf = pdf_lobe(lobe, wo, wi, wavelengths, true);
        // A failed sample adds zero but has still paid for all three calls and counts as an item.
        sink += ok ? f * pdf : float4(0.0f);
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    static const char* names[] = {"Diffuse_EON", "Microfacet_Reflection", "Microfacet_Transmission",
                                  "Conductor_F82", "Coat", "Fuzz_LTC", "Thin_Film"};
    state.SetLabel(names[state.range(0)]);
}

}  // namespace

// The range is inclusive and matches the seven labels; a larger argument would read past the end
// of names.
BENCHMARK(bm_lobe)->DenseRange(0, 6);
