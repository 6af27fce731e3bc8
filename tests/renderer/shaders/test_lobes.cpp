// BSDF lobes, compiled as host C++: energy (white furnace), agreement between
// each lobe's sampling routine and its density, and a chi-square test of the
// sampled directions against the density.
#include "kernel_host.h"
#include "direction_stats.h"

namespace {

const float4 kWavelengths = float4(450.0f, 530.0f, 610.0f, 690.0f);

LobeClosure make_lobe(Lobe_Type type, float4 weight, float2 roughness, float ior = 1.5f, float sample_weight = 1.0f,
                      float4 extra = float4(0.0f), uint8_t flags = 0) {
    LobeClosure lobe;
    std::memset(&lobe, 0, sizeof(lobe));
    lobe.type = type;
    lobe.spectral_weight = weight;
    lobe.roughness = packed_float2(roughness.x, roughness.y);
    lobe.ior = ior;
    lobe.sample_weight = sample_weight;
    lobe.extra_data = extra;
    lobe.flags = flags;
    lobe.normal = packed_float3(0.0f, 0.0f, 1.0f);
    return lobe;
}

float3 direction(float theta_deg, float phi_deg) {
    float t = theta_deg * M_PI_F / 180.0f, p = phi_deg * M_PI_F / 180.0f;
    return float3(std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t));
}

// The sampling routine of a lobe kind (the material layer's dispatch). Draws
// come from the sampler of pixel `k` at sample 0: hashed, independent values.
bool sample_lobe(const LobeClosure& lobe, float3 wo, bool entering, uint32_t k, float3& wi) {
    Sampler s = Sampler::create(uint2(k & 0xFFFFu, k >> 16), 65536u, 0u);
    switch (lobe.type) {
        case Lobe_Type::Diffuse_EON: return sample_diffuse(lobe, wo, s.next_2d(), wi);
        case Lobe_Type::Microfacet_Reflection:
        case Lobe_Type::Coat:
        case Lobe_Type::Thin_Film: return sample_microfacet(lobe, wo, s.next_2d(), wi);
        case Lobe_Type::Conductor_F82: return sample_conductor_f82(lobe, wo, s.next_2d(), wi);
        case Lobe_Type::Fuzz_LTC: return sample_fuzz_ltc(lobe, wo, s.next_2d(), wi);
        case Lobe_Type::Microfacet_Transmission:
            return sample_microfacet_transmission(lobe, wo, kWavelengths, s, wi, entering);
    }
    return false;
}

// Albedo by stratified integration over the whole sphere: the sum of
// f |cos| dw, independent of the sampling routine.
float4 albedo_by_integration(const LobeClosure& lobe, float3 wo, bool entering) {
    return kernel_test::integrate_over_sphere(
        [&](float3 wi) { return eval_lobe(lobe, wo, wi, kWavelengths, entering) * std::fabs(wi.z); });
}

struct Sampled_Estimate {
    float4 albedo;         // mean of f |cos| / pdf, failures counting 0
    int failures;
    int zero_pdf_samples;  // successful samples whose density reads 0
};

Sampled_Estimate albedo_by_sampling(const LobeClosure& lobe, float3 wo, bool entering, int n) {
    Sampled_Estimate e{float4(0.0f), 0, 0};
    for (int k = 0; k < n; ++k) {
        float3 wi;
        if (!sample_lobe(lobe, wo, entering, uint32_t(k), wi)) {
            ++e.failures;
            continue;
        }
        float pdf = pdf_lobe(lobe, wo, wi, kWavelengths, entering);
        if (!(pdf > 0.0f)) {
            ++e.zero_pdf_samples;
            continue;
        }
        e.albedo += eval_lobe(lobe, wo, wi, kWavelengths, entering) * (std::fabs(wi.z) / pdf);
    }
    e.albedo /= float(n);
    return e;
}

// Chi-square test of the sampled directions against the lobe's density.
double chi_square_z(const LobeClosure& lobe, float3 wo, bool entering, int n, std::string& report) {
    return kernel_test::chi_square_z(
        [&](uint32_t k, float3& wi) { return sample_lobe(lobe, wo, entering, k, wi); },
        [&](float3 wi) { return pdf_lobe(lobe, wo, wi, kWavelengths, entering); }, n, report);
}

struct Lobe_Case {
    const char* name;
    LobeClosure lobe;
    float3 wo;
    bool entering;
    float analytic_albedo;  // lane 0; negative: no closed form, only <= 1
    float tolerance;
};

std::vector<Lobe_Case> rough_cases() {
    const float4 white = float4(1.0f);
    std::vector<Lobe_Case> cases;
    cases.push_back({"lambert", make_lobe(Lobe_Type::Diffuse_EON, float4(0.7f), float2(0.0f)), direction(30, 10),
                     true, 0.7f, 0.01f});
    cases.push_back({"eon rough white", make_lobe(Lobe_Type::Diffuse_EON, white, float2(1.0f)), direction(60, 40),
                     true, 1.0f, 0.03f});
    cases.push_back({"eon half", make_lobe(Lobe_Type::Diffuse_EON, float4(0.5f), float2(0.5f)), direction(20, 0),
                     true, -1.0f, 0.0f});
    cases.push_back({"dielectric reflection", make_lobe(Lobe_Type::Microfacet_Reflection, white, float2(0.5f)),
                     direction(50, 20), true, -1.0f, 0.0f});
    cases.push_back({"anisotropic reflection",
                     make_lobe(Lobe_Type::Microfacet_Reflection, white, float2(0.35f, 0.7f), 1.8f),
                     direction(35, 70), true, -1.0f, 0.0f});
    cases.push_back({"reflection leaving", make_lobe(Lobe_Type::Microfacet_Reflection, white, float2(0.5f)),
                     direction(40, 0), false, -1.0f, 0.0f});
    cases.push_back({"white conductor", make_lobe(Lobe_Type::Conductor_F82, white, float2(0.6f), 1.5f, 1.0f, white),
                     direction(45, 30), true, 1.0f, 0.03f});
    cases.push_back({"tinted conductor",
                     make_lobe(Lobe_Type::Conductor_F82, float4(0.9f, 0.6f, 0.3f, 0.2f), float2(0.4f, 0.8f), 1.5f,
                               1.0f, float4(0.8f)),
                     direction(25, 200), true, -1.0f, 0.0f});
    cases.push_back({"coat", make_lobe(Lobe_Type::Coat, float4(0.3f), float2(0.45f), 1.5f, 1.0f), direction(30, 90),
                     true, -1.0f, 0.0f});
    cases.push_back({"fuzz", make_lobe(Lobe_Type::Fuzz_LTC, white, float2(0.5f)), direction(50, 120), true, 0.0f,
                     0.01f});
    cases.push_back({"fuzz normal incidence", make_lobe(Lobe_Type::Fuzz_LTC, white, float2(0.8f)), direction(0, 0),
                     true, 0.0f, 0.01f});
    cases.push_back({"thin film",
                     make_lobe(Lobe_Type::Thin_Film, white, float2(0.4f), 1.5f, 1.0f, float4(0.4f, 1.33f, 1.6f, 0.0f)),
                     direction(30, 0), true, -1.0f, 0.0f});
    cases.push_back({"transmission entering", make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.45f)),
                     direction(40, 10), true, 1.0f, 0.05f});
    cases.push_back({"transmission leaving", make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.45f)),
                     direction(30, 10), false, 1.0f, 0.05f});
    cases.push_back({"thin-walled transmission",
                     make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.4f), 1.5f, 1.0f, float4(0.0f), 2),
                     direction(35, 60), true, 1.0f, 0.05f});
    // Index-matched: the mirrored reflection keeps its single-scattering loss
    // (the tables hold no loss for an index of 1), so only the bound applies.
    cases.push_back({"index-matched transmission",
                     make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.5f), 1.0f), direction(45, 0), true,
                     -1.0f, 0.0f});
    cases.push_back({"dispersive transmission",
                     make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.4f), 1.5f, 1.0f,
                               float4(2.0f, 25.0f, 0.0f, 0.0f), 1),
                     direction(50, 0), true, 1.0f, 0.05f});
    cases.push_back({"coloured transmission",
                     make_lobe(Lobe_Type::Microfacet_Transmission, float4(0.5f), float2(0.5f), 1.4f, 1.0f),
                     direction(20, 0), true, -1.0f, 0.0f});
    // The fuzz albedo is the fitted R of the table.
    for (Lobe_Case& c : cases) {
        if (c.lobe.type == Lobe_Type::Fuzz_LTC) c.analytic_albedo = openpbr_look_up_ltc(c.lobe.roughness.x, c.wo.z).z;
    }
    return cases;
}

TEST(Kernel_Lobes, WhiteFurnaceAndSampledEstimateAgree) {
    for (const Lobe_Case& c : rough_cases()) {
        SCOPED_TRACE(c.name);
        float4 integral = albedo_by_integration(c.lobe, c.wo, c.entering);
        Sampled_Estimate sampled = albedo_by_sampling(c.lobe, c.wo, c.entering, 200000);
        for (int i = 0; i < 4; ++i) {
            EXPECT_LE(integral[i], 1.0f + 0.02f) << "lane " << i;
            EXPECT_GE(integral[i], 0.0f) << "lane " << i;
        }
        if (c.analytic_albedo >= 0.0f) EXPECT_NEAR(integral.x, c.analytic_albedo, c.tolerance);
        // The sampling routine and the density describe the same distribution:
        // the importance-sampled estimate matches the direct integral, and no
        // sampled direction has zero density.
        EXPECT_NEAR(sampled.albedo.x, integral.x, 0.02f * std::max(0.2f, integral.x));
        EXPECT_EQ(sampled.zero_pdf_samples, 0);
    }
}

TEST(Kernel_Lobes, ChiSquareOfSampledDirections) {
    for (const Lobe_Case& c : rough_cases()) {
        SCOPED_TRACE(c.name);
        std::string report;
        double z = chi_square_z(c.lobe, c.wo, c.entering, 100000, report);
        EXPECT_LT(z, 4.0) << report;
    }
}

TEST(Kernel_Lobes, SmoothLobesMatchTheirFresnelCurves) {
    // Nearly smooth lobes cannot be integrated on a grid, but their sampled
    // estimate has a closed form: the reflectance at wo.
    const float4 white = float4(1.0f);
    for (float theta : {10.0f, 45.0f, 75.0f}) {
        float3 wo = direction(theta, 30.0f);
        float cos_o = wo.z;
        LobeClosure reflection = make_lobe(Lobe_Type::Microfacet_Reflection, white, float2(0.0f), 1.5f);
        EXPECT_NEAR(albedo_by_sampling(reflection, wo, true, 4000).albedo.x, fresnel_dielectric(cos_o, 1.5f), 0.01f)
            << theta;
        LobeClosure metal = make_lobe(Lobe_Type::Conductor_F82, float4(0.5f), float2(0.0f), 1.5f, 1.0f, white);
        float schlick = 0.5f + 0.5f * std::pow(1.0f - cos_o, 5.0f);
        EXPECT_NEAR(albedo_by_sampling(metal, wo, true, 4000).albedo.x, schlick, 0.01f) << theta;
        // A smooth dielectric interface splits the energy without loss.
        LobeClosure glass = make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.0f), 1.5f);
        EXPECT_NEAR(albedo_by_sampling(glass, wo, true, 4000).albedo.x, 1.0f, 0.01f) << theta;
        EXPECT_NEAR(albedo_by_sampling(glass, wo, false, 4000).albedo.x, 1.0f, 0.01f) << theta;
    }
}

TEST(Kernel_Lobes, BelowTheHorizonEveryReflectingLobeIsZero) {
    const float4 white = float4(1.0f);
    const LobeClosure lobes[] = {
        make_lobe(Lobe_Type::Diffuse_EON, white, float2(0.5f)),
        make_lobe(Lobe_Type::Microfacet_Reflection, white, float2(0.3f)),
        make_lobe(Lobe_Type::Conductor_F82, white, float2(0.3f), 1.5f, 1.0f, white),
        make_lobe(Lobe_Type::Coat, white, float2(0.3f)),
        make_lobe(Lobe_Type::Fuzz_LTC, white, float2(0.3f)),
        make_lobe(Lobe_Type::Thin_Film, white, float2(0.3f), 1.5f, 1.0f, float4(0.3f, 1.4f, 1.5f, 0.0f)),
    };
    const float3 up = direction(30, 0), down = direction(130, 20);
    for (const LobeClosure& lobe : lobes) {
        for (auto pair : {std::make_pair(up, down), std::make_pair(down, up), std::make_pair(down, down)}) {
            float4 v = eval_lobe(lobe, pair.first, pair.second, kWavelengths, true);
            EXPECT_EQ(v.x, 0.0f) << int(lobe.type);
            EXPECT_EQ(v.w, 0.0f) << int(lobe.type);
            EXPECT_EQ(pdf_lobe(lobe, pair.first, pair.second, kWavelengths, true), 0.0f) << int(lobe.type);
        }
    }
    // An unknown kind evaluates to nothing.
    LobeClosure unknown = make_lobe(Lobe_Type(9), white, float2(0.3f));
    EXPECT_EQ(eval_lobe(unknown, up, up, kWavelengths, true).x, 0.0f);
    EXPECT_EQ(pdf_lobe(unknown, up, up, kWavelengths, true), 0.0f);
}

TEST(Kernel_Lobes, DiffuseAndAnisotropyRules) {
    // Roughness below 0.001 is exactly Lambertian.
    LobeClosure lambert = make_lobe(Lobe_Type::Diffuse_EON, float4(0.6f), float2(0.0009f));
    float4 v = eval_diffuse(lambert, direction(20, 0), direction(70, 150));
    EXPECT_EQ(v.x, 0.6f * M_1_PI_F);
    EXPECT_EQ(pdf_diffuse(lambert, direction(20, 0), direction(70, 150)), direction(70, 150).z * M_1_PI_F);

    // Equal components evaluate one isotropic lobe; different ones average
    // two isotropic lobes.
    const float3 wo = direction(40, 10), wi = direction(35, 200);
    LobeClosure iso_a = make_lobe(Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.3f));
    LobeClosure iso_b = make_lobe(Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.7f));
    LobeClosure aniso = make_lobe(Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.3f, 0.7f));
    EXPECT_NEAR(eval_microfacet(aniso, wo, wi, true).x,
                0.5f * (eval_microfacet(iso_a, wo, wi, true).x + eval_microfacet(iso_b, wo, wi, true).x), 1e-6f);
    EXPECT_NEAR(pdf_microfacet(aniso, wo, wi), 0.5f * (pdf_microfacet(iso_a, wo, wi) + pdf_microfacet(iso_b, wo, wi)),
                1e-6f);
    // Sampling splits u.y at one half: the lower half uses alpha_x.
    float3 from_aniso, from_iso;
    ASSERT_TRUE(sample_microfacet(aniso, wo, float2(0.7f, 0.2f), from_aniso));
    ASSERT_TRUE(sample_microfacet(iso_a, wo, float2(0.7f, 0.4f), from_iso));
    EXPECT_NEAR(length(from_aniso - from_iso), 0.0f, 1e-6f);
    ASSERT_TRUE(sample_microfacet(aniso, wo, float2(0.7f, 0.75f), from_aniso));
    ASSERT_TRUE(sample_microfacet(iso_b, wo, float2(0.7f, 0.5f), from_iso));
    EXPECT_NEAR(length(from_aniso - from_iso), 0.0f, 1e-6f);

    // The dielectric's cosine-branch probability never exceeds one half; the
    // conductor's follows its table and may.
    float most = 0.0f;
    for (float eta : {1.01f, 1.5f, 2.5f})
        for (float a = 0.01f; a <= 1.0f; a += 0.07f)
            for (float mu = 0.01f; mu <= 1.0f; mu += 0.07f) most = std::max(most, microfacet_ms_probability(eta, a, mu));
    EXPECT_LE(most, 0.5f);
    float metal_most = 0.0f;
    for (float a = 0.01f; a <= 1.0f; a += 0.07f)
        for (float mu = 0.01f; mu <= 1.0f; mu += 0.07f)
            metal_most = std::max(metal_most, openpbr_look_up_ideal_metal_energy_complement(a, mu));
    EXPECT_GT(metal_most, 0.5f);
}

TEST(Kernel_Lobes, TransmissionEdgeCases) {
    const float4 white = float4(1.0f);
    // Index 1 on a solid lobe: transmitted directions are mirrored reflections
    // (they spread with the roughness), never the straight-through refraction.
    LobeClosure matched = make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.5f), 1.0f);
    const float3 wo = direction(40, 0);
    int transmitted = 0, straight = 0;
    for (uint32_t k = 0; k < 2000; ++k) {
        float3 wi;
        if (!sample_lobe(matched, wo, true, k, wi) || wi.z >= 0.0f) continue;
        ++transmitted;
        if (length(wi + wo) < 1e-3f) ++straight;
    }
    EXPECT_GT(transmitted, 1000);
    EXPECT_LT(straight, 20);

    // Total internal reflection while leaving glass at a grazing angle gives
    // reflected directions, not failures.
    LobeClosure glass = make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.05f), 1.5f);
    const float3 grazing = direction(70, 0);
    int reflected = 0, failed = 0;
    for (uint32_t k = 0; k < 1000; ++k) {
        float3 wi;
        if (!sample_lobe(glass, grazing, false, k, wi)) {
            ++failed;
            continue;
        }
        if (wi.z > 0.0f) ++reflected;
    }
    EXPECT_GT(reflected, 950);
    EXPECT_LT(failed, 50);

    // Dispersion: the refraction lives in lane 0 only; the reflection part
    // stays four-lane.
    LobeClosure dispersive = make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.3f), 1.5f, 1.0f,
                                       float4(1.0f, 30.0f, 0.0f, 0.0f), 1);
    const float3 wo2 = direction(30, 0);
    float3 refracted;
    float eta = cauchy_dispersion(1.5f, 30.0f, kWavelengths.x);
    {
        // Perfect refraction of wo2 about the normal at the hero index.
        float s = std::sin(30.0f * M_PI_F / 180.0f) / eta;
        refracted = float3(-s, 0.0f, -std::sqrt(1.0f - s * s));
    }
    float4 through = eval_microfacet_transmission(dispersive, wo2, refracted, kWavelengths, true);
    EXPECT_GT(through.x, 0.0f);
    EXPECT_EQ(through.y, 0.0f);
    EXPECT_EQ(through.z, 0.0f);
    EXPECT_EQ(through.w, 0.0f);
    float4 back = eval_microfacet_transmission(dispersive, wo2, direction(30, 180), kWavelengths, true);
    EXPECT_GT(back.w, 0.0f);
    EXPECT_EQ(back.x, back.w);
    // Without dispersion all four lanes refract alike.
    LobeClosure plain = make_lobe(Lobe_Type::Microfacet_Transmission, white, float2(0.3f), 1.5f);
    float4 all = eval_microfacet_transmission(plain, wo2, refracted, kWavelengths, true);
    EXPECT_GT(all.w, 0.0f);
    EXPECT_EQ(all.x, all.w);
    // Refraction applies the square root of the colour per crossing.
    LobeClosure tinted = make_lobe(Lobe_Type::Microfacet_Transmission, float4(0.25f), float2(0.3f), 1.5f);
    float4 half_tint = eval_microfacet_transmission(tinted, wo2, refracted, kWavelengths, true);
    EXPECT_NEAR(half_tint.x, 0.5f * all.x, 1e-5f * all.x);
}

TEST(Kernel_Lobes, FresnelAndThinFilmToolkit) {
    // F82 with a tint of 1 is Schlick's curve through F0.
    for (float c : {0.0f, 0.2f, 0.5f, 0.9f, 1.0f}) {
        float4 f = openpbr_metal_schlick_with_f82_tint(float4(0.3f), float4(1.0f), c);
        EXPECT_NEAR(f.x, 0.3f + 0.7f * std::pow(1.0f - c, 5.0f), 1e-6f) << c;
    }
    EXPECT_NEAR(openpbr_metal_average_fresnel_with_f82_tint(float4(0.3f), float4(1.0f)).x, 0.3f + 0.7f / 21.0f,
                1e-6f);
    // Specular weight 1 keeps the index, 0 gives 1; indices below 1 stay below.
    EXPECT_NEAR(openpbr_apply_specular_weight_to_ior(1.5f, 1.0f), 1.5f, 1e-4f);
    EXPECT_NEAR(openpbr_apply_specular_weight_to_ior(1.5f, 0.0f), 1.0f, 1e-6f);
    EXPECT_NEAR(openpbr_apply_specular_weight_to_ior(1.0f / 1.5f, 1.0f), 1.0f / 1.5f, 1e-4f);
    // Normal incidence on glass; total internal reflection from inside.
    EXPECT_NEAR(fresnel_dielectric(1.0f, 1.5f), 0.04f, 1e-6f);
    EXPECT_EQ(fresnel_dielectric(0.2f, 1.0f / 1.5f), 1.0f);
    EXPECT_NEAR(fresnel_dielectric(-0.7f, 1.5f), fresnel_dielectric(0.7f, 1.0f / 1.5f), 1e-7f);
    EXPECT_NEAR(openpbr_thin_wall_fresnel(1.0f, 1.5f), 0.08f / 1.04f, 1e-6f);

    // Thin film thickness: up to 20 is micrometres, beyond nanometres; 0 is
    // the bare base.
    const float4 l = kWavelengths;
    float4 um = eval_thin_film_fresnel(0.8f, 0.5f, 1.33f, 1.5f, l);
    float4 nm = eval_thin_film_fresnel(0.8f, 500.0f, 1.33f, 1.5f, l);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(um[i], nm[i], 1e-6f);
    float4 bare = eval_thin_film_fresnel(0.8f, 0.0f, 1.33f, 1.5f, l);
    EXPECT_EQ(bare.x, fresnel_dielectric(0.8f, 1.5f));
    float4 thin25 = eval_thin_film_fresnel(0.8f, 25.0f, 1.33f, 1.5f, l);
    float4 thick25 = eval_thin_film_fresnel(0.8f, 0.025f, 1.33f, 1.5f, l);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(thin25[i], thick25[i], 1e-6f);
    // Interference colours the reflectance; every lane stays in [0, 1].
    EXPECT_GT(std::fabs(nm.x - nm.z) + std::fabs(nm.y - nm.w), 0.01f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(nm[i], 0.0f);
        EXPECT_LE(nm[i], 1.0f);
    }
    // A film whose index equals the base's is invisible: the base reflectance.
    float4 same = eval_thin_film_fresnel(0.8f, 400.0f, 1.5f, 1.5f, l);
    EXPECT_NEAR(same.y, fresnel_dielectric(0.8f, 1.5f), 1e-4f);
}

TEST(Kernel_Lobes, CoatAndThinFilmReduceToTheReflectionLobe) {
    const float3 wo = direction(35, 15), wi = direction(50, 160);
    // The coat reflects without colour, weighted by its weight alone.
    LobeClosure coat = make_lobe(Lobe_Type::Coat, float4(0.9f, 0.1f, 0.1f, 0.5f), float2(0.3f), 1.6f, 0.5f);
    LobeClosure plain = make_lobe(Lobe_Type::Microfacet_Reflection, float4(0.5f), float2(0.3f), 1.6f);
    float4 c = eval_coat(coat, wo, wi);
    float4 r = eval_microfacet(plain, wo, wi, true);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], r[i], 1e-6f) << i;
    // The coat is always seen from outside, whatever the path's side.
    EXPECT_EQ(eval_lobe(coat, wo, wi, kWavelengths, false).x, c.x);
    // A film of thickness 0 is the bare base: the reflection lobe with the
    // base's index.
    LobeClosure film = make_lobe(Lobe_Type::Thin_Film, float4(1.0f), float2(0.3f), 1.5f, 1.0f,
                                 float4(0.0f, 1.33f, 1.7f, 0.0f));
    LobeClosure base = make_lobe(Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.3f), 1.7f);
    float4 f = eval_thin_film(film, wo, wi, kWavelengths);
    float4 b = eval_microfacet(base, wo, wi, true);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(f[i], b[i], 1e-6f) << i;
    // The specular weight acts on the reflection lobe's index when asked to.
    LobeClosure weighted = make_lobe(Lobe_Type::Microfacet_Reflection, float4(1.0f), float2(0.3f), 1.5f, 1.0f,
                                     float4(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(openpbr_effective_lobe_ior(weighted), 1.0f);
    EXPECT_LT(eval_microfacet(weighted, wo, wi, true).x, eval_microfacet(base, wo, wi, true).x);
}

TEST(Kernel_Lobes, FuzzFrameAtNormalIncidence) {
    LobeClosure fuzz = make_lobe(Lobe_Type::Fuzz_LTC, float4(1.0f), float2(0.6f));
    const float3 wo = float3(0.0f, 0.0f, 1.0f);
    float3 ltc = openpbr_look_up_ltc(0.6f, 1.0f);
    for (float3 wi : {direction(30, 0), direction(60, 90), direction(10, 250)}) {
        EXPECT_NEAR(pdf_fuzz_ltc(fuzz, wo, wi), openpbr_disney_sheen_eval_ltc(wi, ltc.x, ltc.y), 1e-7f);
    }
    // Rotating wo about the normal rotates the lobe with it.
    const float3 wo1 = direction(50, 0), wo2 = direction(50, 70);
    EXPECT_NEAR(pdf_fuzz_ltc(fuzz, wo1, direction(40, 180)), pdf_fuzz_ltc(fuzz, wo2, direction(40, 250)), 1e-6f);
}

TEST(Kernel_Luts, TellingValuesAndAxes) {
    EXPECT_EQ(OpenPBR_IdealMetalAverageEnergyComplement_Array[31], 40831);
    EXPECT_EQ(OpenPBR_IdealMetalAverageEnergyComplement_Array[2], 7);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(OpenPBR_IdealMetalEnergyComplement_Array[i], 0);
    EXPECT_NEAR(OpenPBR_LTC_Array[3 * 1023], 0.87958f, 1e-6f);
    EXPECT_NEAR(OpenPBR_LTC_Array[3 * 1023 + 2], 0.34187f, 1e-6f);
    EXPECT_NEAR(OpenPBR_LTC_Array[0], 0.01415f, 1e-6f);
    EXPECT_EQ(OpenPBR_LTC_Array[3], 0.0f);
    EXPECT_EQ(openpbr_ior_to_exact_index(1.0f), 16.0f);
    EXPECT_EQ(openpbr_ior_to_exact_index(2.5f), 31.0f);
    EXPECT_NEAR(openpbr_ior_to_exact_index(1.0f / 2.5f), 0.0f, 1e-5f);
    EXPECT_NEAR(openpbr_alpha_to_exact_index(0.25f), 15.5f, 1e-6f);
    EXPECT_NEAR(openpbr_look_up_ideal_metal_average_energy_complement(1.0f), 40831.0f / 65535.0f, 1e-6f);
    // Beyond index 3 the opaque-dielectric values fade; the ideal ones clamp.
    float edge = openpbr_look_up_opaque_dielectric_energy_complement(2.5f, 0.5f, 0.5f);
    float beyond = openpbr_look_up_opaque_dielectric_energy_complement(4.0f, 0.5f, 0.5f);
    float f0 = (3.0f / 5.0f) * (3.0f / 5.0f);
    EXPECT_NEAR(beyond, edge * (1.0f - (f0 - 0.25f) / 0.75f), 1e-6f);
    EXPECT_EQ(openpbr_look_up_ideal_dielectric_energy_complement(4.0f, 0.5f, 0.5f),
              openpbr_look_up_ideal_dielectric_energy_complement(2.5f, 0.5f, 0.5f));
    // The sheen lookup never reads past the last row or column.
    float3 last = openpbr_look_up_ltc(5.0f, 5.0f);
    EXPECT_NEAR(last.x, 0.87958f, 1e-3f);
}

TEST(Kernel_Luts, CombinedLookUpsEqualTheSingleOnes) {
    // The lookups that share their axes read the same entries as one lookup
    // per table would, bit for bit: inside, at the ends, beyond the index
    // range where the opaque values fade, and for NaN.
    const float etas[] = {1.0f / 3.5f, 0.4f, 0.83f, 1.0f, 1.33f, 1.5f, 2.5f, 4.0f, NAN};
    const float alphas[] = {0.002f, 0.1f, 0.37f, 1.0f, 2.0f, NAN};
    const float mus[] = {-0.5f, 0.0f, 0.21f, 0.5f, 0.999f, 1.0f, NAN};
    for (float eta : etas) {
        for (float alpha : alphas) {
            float3 avg = openpbr_look_up_dielectric_average_albedo_terms(eta, alpha);
            EXPECT_EQ(avg.x, openpbr_look_up_opaque_dielectric_average_energy_complement(eta, alpha));
            EXPECT_EQ(avg.y, openpbr_look_up_ideal_dielectric_average_energy_complement(eta, alpha));
            EXPECT_EQ(avg.z, openpbr_look_up_ideal_dielectric_reflection_ratio(eta, alpha));
            for (float mu : mus) {
                SCOPED_TRACE(testing::Message() << "eta " << eta << " alpha " << alpha << " mu " << mu);
                float3 terms = openpbr_look_up_dielectric_albedo_terms(eta, alpha, mu);
                EXPECT_EQ(terms.x, openpbr_look_up_opaque_dielectric_energy_complement(eta, alpha, mu));
                EXPECT_EQ(terms.y, openpbr_look_up_ideal_dielectric_energy_complement(eta, alpha, mu));
                EXPECT_EQ(terms.z, avg.z);
                float2 pair = openpbr_look_up_ideal_dielectric_complement_and_ratio(eta, alpha, mu);
                EXPECT_EQ(pair.x, terms.y);
                EXPECT_EQ(pair.y, avg.z);
                float4 ideal = openpbr_look_up_ideal_dielectric_terms(eta, alpha, mu, 0.63f);
                EXPECT_EQ(ideal.x, terms.y);
                EXPECT_EQ(ideal.y, openpbr_look_up_ideal_dielectric_energy_complement(eta, alpha, 0.63f));
                EXPECT_EQ(ideal.z, avg.y);
                EXPECT_EQ(ideal.w, avg.z);
            }
        }
    }
}

}  // namespace
