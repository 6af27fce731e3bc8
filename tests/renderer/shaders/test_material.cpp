// Layered material evaluation, compiled as host C++: sample_material agrees
// with eval_material and pdf_material for a table of payloads, its directions
// follow pdf_material, layered albedos stay at or below one, and the layer
// albedos and roughening behave as the OpenPBR layering expects.
#include <limits>

#include "kernel_host.h"
#include "direction_stats.h"
#include "renderer/shaders/default_material.msl.h"

namespace {

// The four lanes of every spectral float4 here stand for these wavelengths in this order. The
// tests give lobe weights directly per lane, without uplift from RGB, so a weight of (0.8, 0.7,
// 0.6, 0.5) means 0.8 at 450 and 0.5 at 690.
const float4 kWavelengths = float4(450.0f, 530.0f, 610.0f, 690.0f);
const float3 kUp = float3(0.0f, 0.0f, 1.0f);

// Unit vector from a polar angle measured from +z and an azimuth measured from +x, both in
// degrees. Angles above 90 point below the surface: direction(150, 180) is about (-0.5, 0,
// -0.866).
float3 direction(float theta_deg, float phi_deg) {
    float t = theta_deg * M_PI_F / 180.0f, p = phi_deg * M_PI_F / 180.0f;
    return float3(std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t));
}

// The tests fill this by position and rely on the defaults for whatever they leave out, so the
// order of the fields matters: a field inserted in the middle would shift the values of the
// initialisers below.
struct Lobe_Spec {
    Lobe_Type type;
    float4 weight;            // spectral weight
    float2 roughness;
    float ior = 1.5f;
    // Steers how often the lobe is chosen, while weight scales its value. The two are set
    // independently, so a lobe that is scaled down needs both changed if its share of the samples
    // is to follow.
    float sample_weight = 1.0f;
    // The meaning depends on the lobe type. In these tests x is the darkening amount of a coat and
    // the dispersion scale of a transmission lobe, and a conductor keeps its F82 tint here.
    float4 extra = float4(0.0f);
    uint8_t flags = 0;
    float3 normal = float3(0.0f, 0.0f, 1.0f);
};

// Normalises the normal, so a spec may give a rough direction: the tilted normal (0.15, -0.1, 1)
// has length 1.016 and is stored as about (0.148, -0.098, 0.984). A zero normal is not a valid
// input.
LobeClosure make_lobe(const Lobe_Spec& s) {
    LobeClosure lobe;
    // The closure starts from all zero bytes, so a field that is not assigned below has a known
    // value and two lobes built from the same spec behave the same.
    std::memset(&lobe, 0, sizeof(lobe));
    lobe.type = s.type;
    lobe.spectral_weight = s.weight;
    lobe.roughness = packed_float2(s.roughness.x, s.roughness.y);
    lobe.ior = s.ior;
    lobe.sample_weight = s.sample_weight;
    lobe.extra_data = s.extra;
    lobe.flags = s.flags;
    float3 n = normalize(s.normal);
    lobe.normal = packed_float3(n.x, n.y, n.z);
    return lobe;
}

// The list order is the layering order, top layer first: {coat, specular, diffuse} puts the coat
// outermost. The count starts at zero from the memset and doubles as the write index, so the list
// must not be longer than the payload's four lobes.
MaterialPayload make_payload(std::initializer_list<Lobe_Spec> lobes) {
    MaterialPayload p;
    std::memset(&p, 0, sizeof(p));
    p.opacity = 1.0f;
    for (const Lobe_Spec& s : lobes) p.lobes[p.lobe_count++] = make_lobe(s);
    return p;
}

// Independent, hashed draws: the sampler of pixel k at sample 0.
Sampler sampler_for(uint32_t k) { return Sampler::create(uint2(k & 0xFFFFu, k >> 16), 65536u, 0u); }

struct Material_Case {
    const char* name;
    MaterialPayload payload;
    float3 wo;
    bool entering;
    float3 ng = kUp;
    // Bound on the directional albedo. The coat passes T(wo) T(wi) / T_avg of
    // the energy to the lobes below, which is exact on average for lobes
    // spread like a cosine; a refraction concentrated near the normal, where
    // the coat lets most through, gains a few percent over one.
    float max_albedo = 1.0f;
};

// Single lobes come first, so a failure in a stack can be told apart from a failure in one of its
// lobes. The stacks then cover tilted normals, both sides of a coated glass, partial transmission,
// unequal roughness in x and y, and the full four lobes. Every wo lies above the geometric normal.
std::vector<Material_Case> material_cases() {
    const float4 white = float4(1.0f);
    const float4 grey = float4(0.8f, 0.7f, 0.6f, 0.5f);
    const float3 tilted = float3(0.15f, -0.1f, 1.0f);
    const Lobe_Spec diffuse{Lobe_Type::Diffuse_EON, grey, float2(0.5f)};
    const Lobe_Spec specular{Lobe_Type::Microfacet_Reflection, white, float2(0.3f), 1.5f};
    const Lobe_Spec coat{Lobe_Type::Coat, float4(0.9f, 0.95f, 1.0f, 1.0f), float2(0.25f), 1.6f, 1.0f,
                         float4(0.5f, 0.0f, 0.0f, 0.0f)};
    const Lobe_Spec metal{Lobe_Type::Conductor_F82, float4(0.95f, 0.7f, 0.4f, 0.3f), float2(0.35f, 0.5f), 1.5f,
                          1.0f, float4(0.9f)};
    const Lobe_Spec fuzz{Lobe_Type::Fuzz_LTC, float4(0.6f), float2(0.5f), 1.5f, 0.6f};
    const Lobe_Spec film{Lobe_Type::Thin_Film, white, float2(0.3f), 1.5f, 1.0f, float4(0.4f, 1.33f, 1.5f, 0.0f)};
    const Lobe_Spec glass{Lobe_Type::Microfacet_Transmission, float4(0.9f, 0.8f, 0.9f, 1.0f), float2(0.3f), 1.5f};
    Lobe_Spec aniso_specular = specular;
    aniso_specular.roughness = float2(0.2f, 0.55f);
    Lobe_Spec tilted_diffuse = diffuse;
    tilted_diffuse.normal = tilted;
    Lobe_Spec tilted_specular = specular;
    tilted_specular.normal = tilted;
    // An OpenPBR surface with transmission weight one half: the specular and
    // diffuse lobes share the other half.
    Lobe_Spec half_specular = specular, half_glass = glass, half_diffuse = diffuse;
    // Both the choice weights and the spectral weights are halved. Halving only the sample weight
    // would leave the value at full strength, and the three lobes together could then return more
    // light than arrives. The diffuse weight becomes (0.4, 0.35, 0.3, 0.25).
    half_specular.sample_weight = half_glass.sample_weight = half_diffuse.sample_weight = 0.5f;
    half_specular.weight = half_glass.weight = float4(0.5f);
    half_diffuse.weight = grey * 0.5f;
    Lobe_Spec second_coat = coat;
    second_coat.roughness = float2(0.7f);
    second_coat.sample_weight = 0.9f;
    second_coat.weight = float4(0.9f);

    return {
        {"diffuse", make_payload({diffuse}), direction(40, 20), true},
        {"specular", make_payload({specular}), direction(50, 20), true},
        {"conductor", make_payload({metal}), direction(35, 200), true},
        {"coat", make_payload({coat}), direction(30, 90), true},
        {"fuzz", make_payload({fuzz}), direction(55, 120), true},
        {"thin film", make_payload({film}), direction(30, 0), true},
        {"transmission", make_payload({glass}), direction(40, 10), true},
        {"coat over specular over diffuse", make_payload({coat, specular, diffuse}), direction(45, 30), true},
        {"tilted normals under coat", make_payload({coat, tilted_specular, tilted_diffuse}), direction(60, 250),
         true},
        {"metal under coat and fuzz", make_payload({fuzz, coat, metal}), direction(50, 60), true},
        {"coated glass entering", make_payload({coat, glass}), direction(35, 0), true, kUp, 1.05f},
        {"coated glass leaving", make_payload({coat, glass}), direction(25, 80), false, kUp, 1.05f},
        {"half transparent dielectric", make_payload({half_specular, half_glass, half_diffuse}), direction(50, 40),
         true},
        {"thin film over diffuse", make_payload({film, diffuse}), direction(30, 150), true},
        {"two-width specular over diffuse", make_payload({aniso_specular, diffuse}), direction(45, 70), true},
        {"two coats", make_payload({coat, second_coat, specular, diffuse}), direction(40, 300), true},
        {"four lobes", make_payload({fuzz, coat, specular, diffuse}), direction(65, 10), true},
    };
}

// The estimate of the directional albedo by sample_material: the mean of
// value / pdf with failures counting 0, and its standard error per lane.
struct Albedo_Estimate {
    float4 mean;
    float4 error;
};

// Draw k always uses the same sampler, so a given case and n yield the same estimate on every run,
// and a test that passes does not fail later by chance.
Albedo_Estimate sampled_albedo(const Material_Case& c, int n) {
    double sum[4] = {0, 0, 0, 0}, sum2[4] = {0, 0, 0, 0};
    for (int k = 0; k < n; ++k) {
        Sampler s = sampler_for(uint32_t(k));
        float3 wi;
        float pdf;
        float4 value;
        // A failed draw adds nothing to the sums but still counts in n. Dividing by the successes
        // instead would overstate the albedo: if 900 of 1000 draws succeed with value / pdf equal
        // to 1, the albedo is 0.9, not 1.
        if (!sample_material(c.ng, c.wo, kWavelengths, s, c.payload, wi, pdf, value, c.entering)) continue;
        for (int i = 0; i < 4; ++i) {
            double x = value[i] / pdf;
            sum[i] += x;
            sum2[i] += x * x;
        }
    }
    Albedo_Estimate e;
    for (int i = 0; i < 4; ++i) {
        double m = sum[i] / n;
        e.mean[i] = float(m);
        // Standard error of the mean, from the mean of the squares less the square of the mean. If
        // half the draws give 0 and half give 2, m is 1 and the variance 1, so 10000 draws give an
        // error of 0.01. The max stops rounding from putting a negative number under the root when
        // all draws are nearly equal.
        e.error[i] = float(std::sqrt(std::max(0.0, sum2[i] / n - m * m) / n));
    }
    return e;
}

TEST(Kernel_Material, SampleReportsTheDensityAndValueOfPdfAndEval) {
    for (const Material_Case& c : material_cases()) {
        SCOPED_TRACE(c.name);
        int successes = 0;
        for (uint32_t k = 0; k < 3000; ++k) {
            // Each k starts a sampler of its own, so a failing sample can be reproduced alone from
            // the number printed with the assertion.
            Sampler s = sampler_for(k);
            float3 wi;
            float pdf;
            float4 value;
            if (!sample_material(c.ng, c.wo, kWavelengths, s, c.payload, wi, pdf, value, c.entering)) continue;
            ++successes;
            ASSERT_NEAR(length(wi), 1.0f, 1e-5f);
            float expected_pdf = pdf_material(c.ng, c.wo, wi, kWavelengths, c.payload, c.entering);
            // The tolerance is purely relative, because densities range from small values to high
            // peaks: at a density of 1000 it allows 0.01. The value check below adds an absolute
            // 1e-7, since a lane can be zero or close to it.
            ASSERT_NEAR(pdf, expected_pdf, 1e-5f * expected_pdf) << "sample " << k;
            float4 expected = eval_material(c.ng, c.wo, wi, kWavelengths, c.payload, c.entering);
            for (int i = 0; i < 4; ++i) ASSERT_NEAR(value[i], expected[i], 1e-5f * expected[i] + 1e-7f) << k;
            // The one-pass form from a shared layer state gives both exactly.
            OpenPBR_Layer_State layers = openpbr_layer_state(c.wo, c.payload);
            float joint_pdf;
            float4 joint = eval_material_and_pdf(layers, c.ng, c.wo, wi, kWavelengths, c.payload, c.entering, joint_pdf);
            // Exact equality, not closeness: the joint function has to perform the same
            // floating-point operations as the separate ones. Reordering a sum or product in just
            // one of them can break this while the result is still mathematically right.
            ASSERT_EQ(joint_pdf, expected_pdf) << k;
            for (int i = 0; i < 4; ++i) ASSERT_EQ(joint[i], expected[i]) << k;
        }
        // Failed draws skip all the checks above, so without this floor a sampler that always
        // failed would pass the test.
        EXPECT_GT(successes, 2000);
    }
}

TEST(Kernel_Material, ChiSquareOfSampledDirectionsAgainstPdf) {
    for (const Material_Case& c : material_cases()) {
        SCOPED_TRACE(c.name);
        std::string report;
        // The first callback draws a direction and returns false for a failed draw; the second
        // gives the density that the directions should follow. Both must use the same wo, payload
        // and entering flag, otherwise the test compares two different distributions.
        double z = kernel_test::chi_square_z(
            [&](uint32_t k, float3& wi) {
                Sampler s = sampler_for(k);
                float pdf;
                float4 value;
                return sample_material(c.ng, c.wo, kWavelengths, s, c.payload, wi, pdf, value, c.entering);
            },
            [&](float3 wi) { return pdf_material(c.ng, c.wo, wi, kWavelengths, c.payload, c.entering); }, 100000,
            report, 16);
        EXPECT_LT(z, 4.0) << report;
    }
}

TEST(Kernel_Material, AlbedoNeverAboveOneAndMatchesTheIntegralOfEval) {
    for (const Material_Case& c : material_cases()) {
        SCOPED_TRACE(c.name);
        Albedo_Estimate sampled = sampled_albedo(c, 100000);
        // No cosine is applied here, because eval_material already includes it. eval_lobe does
        // not, which is why the layer albedo test below multiplies by the cosine itself.
        float4 integral = kernel_test::integrate_over_sphere([&](float3 wi) {
            return eval_material(c.ng, c.wo, wi, kWavelengths, c.payload, c.entering);
        });
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_LE(sampled.mean[i], c.max_albedo + 4.0f * sampled.error[i]);
            EXPECT_LE(integral[i], c.max_albedo + 0.01f);
            // Every direction where the material has value is sampled.
            EXPECT_NEAR(sampled.mean[i], integral[i], 4.0f * sampled.error[i] + 0.01f * integral[i]);
        }
    }
}

TEST(Kernel_Material, WhiteBaseUnderAClearCoatKeepsItsEnergy) {
    const Lobe_Spec white_base{Lobe_Type::Diffuse_EON, float4(1.0f), float2(0.0f)};
    for (float coat_roughness : {0.0f, 0.15f, 0.4f}) {
        for (float theta : {0.0f, 30.0f, 60.0f, 80.0f}) {
            SCOPED_TRACE(testing::Message() << "coat roughness " << coat_roughness << " theta " << theta);
            const Lobe_Spec clear_coat{Lobe_Type::Coat, float4(1.0f), float2(coat_roughness), 1.5f, 1.0f};
            // Neither layer absorbs: both weights are 1 and the coat's extra data is zero, so
            // there is no darkening. What the coat reflects and what the base returns through it
            // must therefore add up to all the light. The weights are equal in every lane, so
            // checking one lane is enough.
            Material_Case c{"", make_payload({clear_coat, white_base}), direction(theta, 40), true};
            Albedo_Estimate e = sampled_albedo(c, 40000);
            EXPECT_NEAR(e.mean.y, 1.0f, 0.005f);
        }
    }
}

TEST(Kernel_Material, EdgeCases) {
    const float3 wo = direction(40, 0);
    const Lobe_Spec diffuse{Lobe_Type::Diffuse_EON, float4(0.5f), float2(0.0f)};

    // No lobes: nothing to evaluate or sample.
    MaterialPayload empty = make_payload({});
    EXPECT_EQ(eval_material(kUp, wo, direction(30, 90), kWavelengths, empty, true).x, 0.0f);
    EXPECT_EQ(pdf_material(kUp, wo, direction(30, 90), kWavelengths, empty, true), 0.0f);
    Sampler s = sampler_for(1);
    float3 wi;
    float pdf;
    float4 value;
    EXPECT_FALSE(sample_material(kUp, wo, kWavelengths, s, empty, wi, pdf, value, true));

    // Weights that are all tiny still sample: every lobe keeps at least 1e-4.
    Lobe_Spec faint = diffuse;
    faint.sample_weight = 0.0f;
    MaterialPayload faint_payload = make_payload({faint, faint});
    s = sampler_for(2);
    EXPECT_TRUE(sample_material(kUp, wo, kWavelengths, s, faint_payload, wi, pdf, value, true));

    // A lone Lambertian lobe: the cosine density and the value times cosine.
    MaterialPayload lone = make_payload({diffuse});
    const float3 d = direction(70, 150);
    // With roughness 0 and a cosine of 0.342 at 70 degrees, the density is 0.342 / pi, about
    // 0.109, and the value is half of that, about 0.054, for the weight of 0.5.
    EXPECT_NEAR(pdf_material(kUp, wo, d, kWavelengths, lone, true), d.z * M_1_PI_F, 1e-6f);
    EXPECT_NEAR(eval_material(kUp, wo, d, kWavelengths, lone, true).x, 0.5f * M_1_PI_F * d.z, 1e-6f);

    // The geometric normal rejects directions the shading normal accepts:
    // below the geometric surface only transmission contributes.
    Lobe_Spec bent = diffuse;
    bent.normal = direction(30, 0);
    const Lobe_Spec glass{Lobe_Type::Microfacet_Transmission, float4(1.0f), float2(0.4f), 1.0f};
    const float3 below = direction(95, 0);  // above the bent normal, below the geometric one
    MaterialPayload bent_only = make_payload({bent});
    // Confirms the premise of the two checks that follow. The bent normal is (0.5, 0, 0.866) and
    // the direction about (0.996, 0, -0.087), so their dot product is about 0.42. The zeros below
    // can then only come from the geometric normal.
    ASSERT_GT(dot(float3(bent_only.lobes[0].normal), below), 0.0f);
    EXPECT_EQ(eval_material(kUp, wo, below, kWavelengths, bent_only, true).x, 0.0f);
    EXPECT_EQ(pdf_material(kUp, wo, below, kWavelengths, bent_only, true), 0.0f);
    const float3 through = direction(150, 180);
    MaterialPayload glass_only = make_payload({glass});
    MaterialPayload mixed = make_payload({diffuse, glass});
    float4 glass_value = eval_material(kUp, wo, through, kWavelengths, glass_only, true);
    // The value must be positive here, or the equality below could hold merely because both sides
    // are zero. That equality then shows that the diffuse lobe neither adds light below the
    // surface nor dims the glass listed after it.
    EXPECT_GT(glass_value.x, 0.0f);
    EXPECT_EQ(eval_material(kUp, wo, through, kWavelengths, mixed, true).x, glass_value.x);

    // A lobe count beyond four reads four lobes, never past the payload.
    MaterialPayload four = make_payload({diffuse, diffuse, diffuse, diffuse});
    MaterialPayload overfull = four;
    // Only the count changes and the lobes stay those of four, so a loop that limits itself to
    // four lobes gives identical results, and the comparisons can be exact.
    overfull.lobe_count = 200;
    EXPECT_EQ(eval_material(kUp, wo, d, kWavelengths, overfull, true).x,
              eval_material(kUp, wo, d, kWavelengths, four, true).x);
    EXPECT_EQ(pdf_material(kUp, wo, d, kWavelengths, overfull, true),
              pdf_material(kUp, wo, d, kWavelengths, four, true));
    s = sampler_for(3);
    EXPECT_TRUE(sample_material(kUp, wo, kWavelengths, s, overfull, wi, pdf, value, true));
}

TEST(Kernel_Material, DispersionIsReportedOnlyForSolidRefraction) {
    struct Case {
        const char* name;
        uint8_t flags;
        float dispersion_scale;
        bool expect_dispersive_refraction;
    };
    const Case cases[] = {
        {"dispersive solid", 1, 1.0f, true},
        {"dispersive thin wall", 1 | 2, 1.0f, false},
        {"dispersion flag without scale", 1, 0.0f, false},
        {"plain glass", 0, 1.0f, false},
    };
    const Lobe_Spec specular{Lobe_Type::Microfacet_Reflection, float4(0.5f), float2(0.2f), 1.5f, 0.5f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lobe_Spec glass{Lobe_Type::Microfacet_Transmission, float4(1.0f), float2(0.2f), 1.5f, 1.0f,
                        float4(c.dispersion_scale, 30.0f, 0.0f, 0.0f), c.flags};
        MaterialPayload payload = make_payload({specular, glass});
        int refracted = 0, dispersive_refracted = 0, dispersive_reflected = 0;
        for (uint32_t k = 0; k < 2000; ++k) {
            Sampler s = sampler_for(k);
            float3 wi;
            float pdf;
            float4 value;
            // Starts as true so that sample_material has to clear it. With false as the start, a
            // sampler that never wrote the flag would still pass the reflection check and the
            // three cases that expect no dispersion.
            bool dispersive = true;
            if (!sample_material(kUp, direction(30, 0), kWavelengths, s, payload, wi, pdf, value, true, dispersive)) {
                continue;
            }
            // The normal is +z and the outgoing direction lies above the surface, so the sign of z
            // alone separates refraction from reflection.
            if (wi.z < 0.0f) {
                ++refracted;
                dispersive_refracted += dispersive;
            } else {
                dispersive_reflected += dispersive;
            }
        }
        EXPECT_GT(refracted, 500);
        EXPECT_EQ(dispersive_reflected, 0);
        // All or nothing: for the dispersive solid every refracted sample must carry the flag, and
        // in the other cases none may.
        EXPECT_EQ(dispersive_refracted, c.expect_dispersive_refraction ? refracted : 0);
    }
}

TEST(Kernel_Material, NonFiniteDirectionsGiveNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    MaterialPayload payload = make_payload({{Lobe_Type::Coat, float4(1.0f), float2(0.3f)},
                                            {Lobe_Type::Diffuse_EON, float4(0.5f), float2(0.3f)}});
    // Every ordered comparison with NaN is false, so a guard of the form "return if cosine <= 0"
    // lets NaN through, while "continue only if cosine > 0" stops it. The checks below require
    // exact zeros, and a NaN result fails them too.
    const float3 bad = float3(nan, 0.0f, nan);
    EXPECT_EQ(eval_material(kUp, direction(30, 0), bad, kWavelengths, payload, true).x, 0.0f);
    EXPECT_EQ(pdf_material(kUp, direction(30, 0), bad, kWavelengths, payload, true), 0.0f);
    EXPECT_EQ(eval_material(kUp, bad, direction(30, 0), kWavelengths, payload, true).x, 0.0f);
    Sampler s = sampler_for(5);
    float3 wi;
    float pdf;
    float4 value;
    EXPECT_FALSE(sample_material(kUp, bad, kWavelengths, s, payload, wi, pdf, value, true));
}

TEST(Kernel_Material, CoatRoughensTheLobesBelowIt) {
    struct Case {
        const char* name;
        Lobe_Type type;
        float2 base;
        float coat_weight, coat_roughness;
        float2 expected;
    };
    // The expected roughness is the fourth root of r^4 + 2 w r_c^4, limited to 1, for base
    // roughness r, coat weight w and coat roughness r_c. Here 2 * 0.0625 = 0.125, whose fourth
    // root is 0.595. At half weight the sum is 0.0625, which gives 0.5.
    const float widened = std::pow(2.0f * std::pow(0.5f, 4.0f), 0.25f);  // about 1.19 r_c
    // The first two cases expect no change at all, although the formula would give about 0.106 for
    // the faint coat and 0.0012 for the smooth one, so negligible coats have to be skipped. For
    // the anisotropic lobe the widening starts from 0.2, the smaller width, and both axes receive
    // the result, about 0.597.
    const Case cases[] = {
        {"faint coat", Lobe_Type::Microfacet_Reflection, float2(0.0f), 0.001f, 0.5f, float2(0.0f)},
        {"smooth coat", Lobe_Type::Microfacet_Reflection, float2(0.0f), 1.0f, 0.001f, float2(0.0f)},
        {"smooth base under a full coat", Lobe_Type::Microfacet_Reflection, float2(0.0f), 1.0f, 0.5f,
         float2(widened)},
        {"capped at 1", Lobe_Type::Conductor_F82, float2(0.9f), 1.0f, 0.9f, float2(1.0f)},
        {"anisotropic becomes isotropic", Lobe_Type::Thin_Film, float2(0.2f, 0.6f), 1.0f, 0.5f,
         float2(std::pow(std::pow(0.2f, 4.0f) + 2.0f * std::pow(0.5f, 4.0f), 0.25f))},
        {"half coat", Lobe_Type::Microfacet_Transmission, float2(0.0f), 0.5f, 0.5f,
         float2(std::pow(std::pow(0.5f, 4.0f), 0.25f))},
        {"diffuse untouched", Lobe_Type::Diffuse_EON, float2(0.3f), 1.0f, 0.5f, float2(0.3f)},
        {"coat untouched", Lobe_Type::Coat, float2(0.1f), 1.0f, 0.5f, float2(0.1f)},
        {"fuzz untouched", Lobe_Type::Fuzz_LTC, float2(0.2f), 1.0f, 0.5f, float2(0.2f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LobeClosure lobe = make_lobe({c.type, float4(1.0f), c.base});
        LobeClosure out = openpbr_prepare_layered_lobe(lobe, c.coat_weight, c.coat_roughness);
        EXPECT_NEAR(out.roughness.x, c.expected.x, 1e-5f);
        EXPECT_NEAR(out.roughness.y, c.expected.y, 1e-5f);
    }
    EXPECT_NEAR(widened / 0.5f, 1.189f, 1e-3f);
}

TEST(Kernel_Material, TwoCoatsRoughenWithTheFirstEverywhere) {
    // A smooth specular lobe under a smooth first coat and a rough second one:
    // the first coat decides the roughening of sampling, density and value.
    const Lobe_Spec first{Lobe_Type::Coat, float4(1.0f), float2(0.1f), 1.5f, 1.0f};
    const Lobe_Spec second{Lobe_Type::Coat, float4(1.0f), float2(0.9f), 1.5f, 1.0f};
    const Lobe_Spec specular{Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.05f), 1.5f};
    MaterialPayload payload = make_payload({first, second, specular});
    // The mirror direction of wo is direction(30, 180), so wi lies only 5 degrees off the peak,
    // where the density depends strongly on the roughness. Widened by the first coat, the specular
    // roughness is about 0.12; the second coat would push it to the limit of 1.
    const float3 wo = direction(30, 0), wi = direction(35, 180);
    float weights[4];
    compute_effective_lobe_weights(wo, payload, weights);
    float4 attenuations[4];
    float coat_weight, coat_roughness;
    compute_effective_lobe_attenuations(wo, wi, payload, attenuations, coat_weight, coat_roughness);
    EXPECT_EQ(coat_weight, 1.0f);
    EXPECT_EQ(coat_roughness, 0.1f);
    float total = weights[0] + weights[1] + weights[2];
    float expected = 0.0f;
    for (int i = 0; i < 3; ++i) {
        LobeClosure lobe = openpbr_prepare_layered_lobe(payload.lobes[i], 1.0f, 0.1f);
        // The density of the whole material is the mean of the lobe densities, weighted by the
        // chance of choosing each lobe. The effective weights need not add up to one, so they are
        // divided by their total first.
        expected += weights[i] / total * pdf_lobe(lobe, wo, wi, kWavelengths, true);
    }
    EXPECT_NEAR(pdf_material(kUp, wo, wi, kWavelengths, payload, true), expected, 1e-6f * expected);
}

TEST(Kernel_Material, EffectiveWeightsOfAFullStackPartitionTheEnergy) {
    // With every layer at full weight, each layer takes what it reflects of
    // what the layers above let through: the weights add up to one.
    const Lobe_Spec fuzz{Lobe_Type::Fuzz_LTC, float4(1.0f), float2(0.6f)};
    const Lobe_Spec coat{Lobe_Type::Coat, float4(1.0f), float2(0.3f), 1.6f};
    const Lobe_Spec specular{Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.4f), 1.45f};
    const Lobe_Spec diffuse{Lobe_Type::Diffuse_EON, float4(0.5f), float2(0.2f)};
    const Lobe_Spec metal{Lobe_Type::Conductor_F82, float4(0.9f), float2(0.3f), 1.5f, 1.0f, float4(1.0f)};
    const Lobe_Spec glass{Lobe_Type::Microfacet_Transmission, float4(1.0f), float2(0.3f)};
    const MaterialPayload stacks[] = {
        make_payload({fuzz, coat, specular, diffuse}),
        make_payload({coat, specular, diffuse}),
        make_payload({fuzz, coat, metal}),
        make_payload({specular, diffuse}),
    };
    for (const MaterialPayload& p : stacks) {
        for (float theta : {5.0f, 45.0f, 80.0f}) {
            float weights[4];
            compute_effective_lobe_weights(direction(theta, 0), p, weights);
            // If the top layer reflects 0.1 and the next 0.2 of what reaches it, they take 0.1 and
            // 0.9 * 0.2 = 0.18, and the base gets the remaining 0.72. All four entries are summed
            // even for shorter stacks, and the array starts uninitialised, so entries without a
            // lobe must be written as zero.
            EXPECT_NEAR(weights[0] + weights[1] + weights[2] + weights[3], 1.0f, 1e-5f)
                << "lobes " << p.lobe_count << " theta " << theta;
        }
    }
    // Transmission is not reduced by the specular layer when choosing, only
    // when evaluating.
    MaterialPayload glass_stack = make_payload({specular, glass});
    float weights[4];
    compute_effective_lobe_weights(direction(45, 0), glass_stack, weights);
    EXPECT_EQ(weights[1], 1.0f);
}

TEST(Kernel_Material, CoatColourAbsorbsAlongTheRefractedPath) {
    const Lobe_Spec base{Lobe_Type::Diffuse_EON, float4(0.5f), float2(0.0f)};
    Lobe_Spec clear{Lobe_Type::Coat, float4(1.0f), float2(0.3f), 1.5f, 1.0f};
    Lobe_Spec tinted = clear;
    tinted.weight = float4(0.25f, 0.5f, 1.0f, 1.0f);
    Lobe_Spec darkened = clear;
    darkened.extra = float4(1.0f, 0.0f, 0.0f, 0.0f);
    // Returns the factor that the coat puts on the lobe beneath it, at index 1. Dividing the
    // result of a tinted coat by that of a clear one cancels the reflection losses common to both
    // and leaves just the absorption.
    auto diffuse_attenuation = [&](const Lobe_Spec& coat, float3 wo, float3 wi) {
        float4 a[4];
        float w, r;
        compute_effective_lobe_attenuations(wo, wi, make_payload({coat, base}), a, w, r);
        return a[1];
    };
    // At normal incidence both ways, the light crosses the coat once in and
    // once out: the tint applies once.
    float4 clear_n = diffuse_attenuation(clear, kUp, kUp);
    float4 tinted_n = diffuse_attenuation(tinted, kUp, kUp);
    EXPECT_NEAR(tinted_n.x / clear_n.x, 0.25f, 1e-5f);
    EXPECT_NEAR(tinted_n.y / clear_n.y, 0.5f, 1e-5f);
    EXPECT_NEAR(tinted_n.z / clear_n.z, 1.0f, 1e-5f);
    // Oblique paths are longer inside the coat and absorb more.
    const float3 oblique = direction(70, 0);
    // By Snell's law, 70 degrees outside becomes about 38.8 degrees inside a coat of index 1.5, so
    // the path through it is about 1.28 times as long as at normal incidence, and the ratio has to
    // fall below the 0.25 found there.
    EXPECT_LT(diffuse_attenuation(tinted, oblique, oblique).x / diffuse_attenuation(clear, oblique, oblique).x,
              0.25f);
    // Darkening only ever darkens the diffuse base.
    float4 dark = diffuse_attenuation(darkened, kUp, kUp);
    for (int i = 0; i < 4; ++i) {
        EXPECT_LT(dark[i], clear_n[i]);
        EXPECT_GT(dark[i], 0.0f);
    }
}

TEST(Kernel_Material, LayerAlbedosMatchTheReflectionLobe) {
    // The tabulated albedo of a dielectric layer is the directional albedo of
    // the reflection lobe (single and multiple scattering), and the average is
    // its cosine-weighted mean over the hemisphere.
    for (float eta : {1.33f, 1.5f, 2.0f}) {
        for (float roughness : {0.0f, 0.3f, 0.6f}) {
            SCOPED_TRACE(testing::Message() << "eta " << eta << " roughness " << roughness);
            // The albedo functions take alpha, the square of the roughness, while the lobe takes
            // the roughness itself: 0.3 becomes 0.09 and 0.6 becomes 0.36. The floor keeps alpha
            // above zero for the smooth case.
            float alpha = std::max(0.001f, roughness * roughness);
            LobeClosure lobe = make_lobe({Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(roughness), eta});
            double average = 0.0;
            const int n = 64;
            for (int j = 0; j < n; ++j) {
                float mu = (float(j) + 0.5f) / n;
                float e = openpbr_dielectric_reflectance_albedo(eta, alpha, mu);
                // Midpoint rule for the integral of 2 mu E(mu) over mu from 0 to 1. The factor 2
                // normalises the cosine weight, so a layer that reflects everything averages to
                // exactly 1.
                average += 2.0 * mu * e / n;
                // Three angles suffice for the costly integral: mu is about 0.13 (grazing), 0.63
                // and 0.95 (near normal). Roughness 0 is left to the average check alone, since
                // its reflection is a very narrow peak.
                if (roughness > 0.0f && (j == 8 || j == 40 || j == 60)) {
                    float3 wo = float3(std::sqrt(1.0f - mu * mu), 0.0f, mu);
                    float lobe_albedo = kernel_test::integrate_over_sphere(
                        [&](float3 wi) { return eval_lobe(lobe, wo, wi, kWavelengths, true) * std::fabs(wi.z); },
                        128, 256).x;
                    EXPECT_NEAR(e, lobe_albedo, 0.02f) << "mu " << mu;
                }
            }
            EXPECT_NEAR(openpbr_dielectric_average_reflectance_albedo(eta, alpha), average, 0.01f);
        }
    }
}

TEST(Kernel_Material, DefaultMaterialIsEightyPercentGrey) {
    // Assigning to a MaterialFunc pointer also checks at compile time that the function has the
    // signature the renderer's material functions share.
    MaterialFunc* evaluate = evaluate_material_0;
    ShadingContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.normal = packed_float3(0.0f, 0.6f, 0.8f);
    ctx.wavelengths = kWavelengths;
    MaterialPayload payload = make_payload({});
    // Opacity and emission start with values unlike the defaults, so the checks can tell what the
    // function touches: it has to clear the emission and leave the opacity alone.
    payload.opacity = 0.25f;
    payload.emission = float4(3.0f);
    evaluate(ctx, payload, ResourceDescriptorHeap_t(nullptr));
    ASSERT_EQ(payload.lobe_count, 1u);
    EXPECT_EQ(payload.flags, 0u);
    EXPECT_EQ(payload.opacity, 0.25f);
    EXPECT_EQ(payload.emission.x, 0.0f);
    const LobeClosure& lobe = payload.lobes[0];
    EXPECT_EQ(lobe.type, Lobe_Type::Diffuse_EON);
    EXPECT_EQ(lobe.normal.y, 0.6f);
    EXPECT_EQ(lobe.sample_weight, 1.0f);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(lobe.spectral_weight[i], 0.8f, 1e-3f) << i;
    // It reflects 80 % of the light in every lane.
    Material_Case c{"", payload, direction(30, 0), true, float3(0.0f, 0.6f, 0.8f)};
    // The payload still carries an opacity of 0.25, yet the expected albedo is 0.8 and not 0.2:
    // sampling the material does not apply opacity, so the caller has to account for it.
    Albedo_Estimate e = sampled_albedo(c, 4000);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(e.mean[i], 0.8f, 0.01f) << i;
}

}  // namespace
