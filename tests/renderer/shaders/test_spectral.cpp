// Sampler and spectral core, compiled as host C++.
#include "kernel_host.h"
#include "renderer/shaders/cie_table.msl.h"

namespace {

// The PCG output permutation and step written out in 64-bit arithmetic, as
// an independent reference for the 32-bit shading code.
uint32_t reference_pcg_hash(uint32_t x) {
    uint64_t state = (uint64_t(x) * 747796405ull + 2891336453ull) & 0xFFFFFFFFull;
    uint64_t word = (((state >> ((state >> 28) + 4)) ^ state) * 277803737ull) & 0xFFFFFFFFull;
    return uint32_t((word >> 22) ^ word);
}

// The numbers one path draws, in the kernels' order: the camera ray (jitter,
// the discarded draw, the wavelength rotation) and `bounces` bounces of a
// light choice, a light position, a lobe choice, a lobe direction, a
// refraction's own pair and branch, and Russian roulette.
std::vector<float> path_numbers(uint2 pixel, uint32_t width, uint32_t sample, uint32_t bounces) {
    std::vector<float> v;
    Sampler camera = Sampler::create(pixel, width, sample);
    float2 jitter = camera.next_2d();
    v.insert(v.end(), {jitter.x, jitter.y, camera.next_1d(), golden_ratio_sequence(sample)});
    for (uint32_t b = 0; b < bounces; ++b) {
        Sampler s = Sampler::resume(pixel, width, sample, b, camera.rng_state);
        float light_choice = s.next_1d();
        float2 light = s.next_2d();
        float lobe_choice = s.next_1d();
        float2 lobe = s.next_2d();
        float2 refraction = s.next_2d();
        float branch = s.next_1d();
        float roulette = s.next_1d();
        v.insert(v.end(), {light_choice, light.x, light.y, lobe_choice, lobe.x, lobe.y, refraction.x, refraction.y,
                           branch, roulette});
    }
    return v;
}

// Pearson's statistic of `samples` points binned `bins` per coordinate:
// about bins^k - 1 for independent uniform points, far more for points that
// crowd into part of the cube.
double chi_square(const std::vector<std::vector<float>>& samples, const std::vector<size_t>& coords, uint32_t bins) {
    std::vector<uint32_t> cells(size_t(std::pow(bins, coords.size())), 0u);
    for (const std::vector<float>& p : samples) {
        size_t cell = 0;
        for (size_t c : coords) cell = cell * bins + std::min(bins - 1, uint32_t(p[c] * float(bins)));
        ++cells[cell];
    }
    const double expected = double(samples.size()) / double(cells.size());
    double chi2 = 0.0;
    for (uint32_t n : cells) chi2 += (n - expected) * (n - expected) / expected;
    return chi2;
}

TEST(Kernel_Sampler, HashMatchesReferenceAndRandFloatAdvances) {
    for (uint32_t x : {0u, 1u, 2u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(pcg_hash(x), reference_pcg_hash(x)) << x;
    }
    uint32_t state = 42u;
    float a = rand_float(state);
    // The output uses the state before it advances.
    EXPECT_EQ(state, 42u * 747796405u + 2891336453u);
    float b = rand_float(state);
    EXPECT_NE(a, b);
    EXPECT_GE(a, 0.0f);
    EXPECT_LE(a, 1.0f);
    uint32_t device_state = 42u;
    float2 pair = rand_float2(device_state);
    EXPECT_EQ(pair.x, a);
    EXPECT_EQ(pair.y, b);
}

TEST(Kernel_Sampler, CreateAndResumeSetTheDimensionLayout) {
    Sampler s = Sampler::create(uint2(3u, 2u), 640u, 9u);
    EXPECT_EQ(s.sample_idx, 9u);
    EXPECT_EQ(s.pixel_idx, 2u * 640u + 3u);
    EXPECT_EQ(s.dimension, 0u);
    EXPECT_EQ(s.rng_state, reference_pcg_hash(s.pixel_idx ^ reference_pcg_hash(9u)));

    // Camera ray: jitter in dimensions 1-2, the discarded draw in 3.
    s.next_2d();
    EXPECT_EQ(s.dimension, 2u);
    s.next_1d();
    EXPECT_EQ(s.dimension, 3u);

    // Bounce b starts at 4 + 32b; its first draw is 5 + 32b. The seed is
    // carried, and no draw reads it. A draw depends on its dimension alone,
    // however the sampler got there.
    for (uint32_t bounce : {0u, 1u, 5u, 40u}) {
        Sampler r = Sampler::resume(uint2(3u, 2u), 640u, 9u, bounce, 0xABCDu);
        EXPECT_EQ(r.dimension, 4u + 32u * bounce);
        EXPECT_EQ(r.rng_state, 0xABCDu);
        Sampler other_seed = Sampler::resume(uint2(3u, 2u), 640u, 9u, bounce, 7u);
        Sampler walked = Sampler::create(uint2(3u, 2u), 640u, 9u);
        while (walked.dimension < 4u + 32u * bounce) walked.next_1d();
        float v = r.next_1d();
        EXPECT_EQ(r.dimension, 5u + 32u * bounce);
        EXPECT_EQ(v, other_seed.next_1d());
        EXPECT_EQ(v, walked.next_1d());
        EXPECT_EQ(r.rng_state, 0xABCDu);
        // The longest bounce (16 cut-out steps, then 11 draws) stays clear
        // of the next bounce's first dimension.
        for (int i = 1; i < 27; ++i) r.next_1d();
        EXPECT_LT(r.dimension, Sampler::resume(uint2(3u, 2u), 640u, 9u, bounce + 1u, 0u).dimension + 1u);
    }
}

TEST(Kernel_Sampler, EveryRunOfSamplesFromTheFirstIsStratifiedAtAnySampleNumber) {
    // The first 2^k samples of a pixel, from sample 0 or from a far later
    // aligned start: each 1-D dimension meets every interval of width 2^-k
    // once, and each 2-D pair every cell of every grid of 2^k cells of equal
    // shape (2^a x 2^b with a + b = k) once. Far out, a float sample number
    // would not even tell neighbouring samples apart.
    for (uint32_t start : {0u, 1u << 30}) {
        for (uint32_t pixel : {0u, 77u, 123456u}) {
            for (uint32_t bounce : {0u, 3u}) {
                const uint32_t k = 8, n = 1u << k;
                std::vector<float> one(n);
                std::vector<float2> two(n);
                for (uint32_t i = 0; i < n; ++i) {
                    Sampler s = Sampler::resume(uint2(pixel, 0u), 0u, start + i, bounce, 0u);
                    one[i] = s.next_1d();
                    two[i] = s.next_2d();
                }
                for (uint32_t m = 0; m <= k; ++m) {
                    // The first 2^m samples alone.
                    const uint32_t count = 1u << m;
                    std::vector<int> seen(count, 0);
                    for (uint32_t i = 0; i < count; ++i) {
                        ASSERT_GE(one[i], 0.0f);
                        ASSERT_LT(one[i], 1.0f);
                        ++seen[uint32_t(one[i] * float(count))];
                    }
                    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), int(count))
                        << "start " << start << " pixel " << pixel << " bounce " << bounce << " 1-D, 2^" << m;
                    for (uint32_t a = 0; a <= m; ++a) {
                        std::fill(seen.begin(), seen.end(), 0);
                        for (uint32_t i = 0; i < count; ++i) {
                            ASSERT_LT(two[i].x, 1.0f);
                            ASSERT_LT(two[i].y, 1.0f);
                            uint32_t cx = uint32_t(two[i].x * float(1u << a));
                            uint32_t cy = uint32_t(two[i].y * float(1u << (m - a)));
                            ++seen[(cx << (m - a)) | cy];
                        }
                        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), int(count))
                            << "start " << start << " pixel " << pixel << " bounce " << bounce << " 2-D, 2^" << a
                            << " x 2^" << m - a;
                    }
                }
            }
        }
    }
}

TEST(Kernel_Sampler, NumbersOfOnePathAreJointlyUniform) {
    // A path's numbers, taken together, must fill the space of paths: a
    // pixel's estimate converges to the integral over the points its paths
    // visit. Tuples of draws of one pixel over 4096 samples, binned 4 or 16
    // per coordinate into 256 cells: uniform points give a statistic of a
    // few hundred; draws that differ by a constant put every point on a line
    // or a torus, leave most cells empty and give tens of thousands.
    struct Tuple {
        const char* what;
        std::vector<size_t> coords;
        uint32_t bins;
    };
    // Indices into path_numbers: 0-1 jitter, 2 discarded, 3 wavelength
    // rotation, then per bounce b at 4 + 10b: light choice, light (2), lobe
    // choice, lobe (2), refraction (2), branch, roulette.
    const Tuple tuples[] = {
        {"jitter x with the light choice", {0, 4}, 16},
        {"light choice with the next bounce's", {4, 14}, 16},
        {"branch with the next bounce's light choice", {12, 14}, 16},
        {"roulette with the next bounce's light position", {13, 15}, 16},
        {"wavelength rotation with the lobe direction", {3, 8}, 16},
        {"jitter with the lobe direction", {0, 1, 8, 9}, 4},
        {"light position with the lobe direction", {5, 6, 8, 9}, 4},
        {"lobe directions of two bounces", {8, 9, 18, 19}, 4},
    };
    for (uint32_t pixel : {0u, 4097u}) {
        std::vector<std::vector<float>> samples;
        for (uint32_t i = 0; i < 4096; ++i) samples.push_back(path_numbers(uint2(pixel % 64u, pixel / 64u), 64u, i, 2));
        for (const Tuple& t : tuples)
            EXPECT_LT(chi_square(samples, t.coords, t.bins), 1000.0) << t.what << ", pixel " << pixel;
    }
}

TEST(Kernel_Sampler, WavelengthRotationStaysExactAtAnySampleNumber) {
    // The golden-ratio walk steps by 1/phi modulo 1 from sample to sample,
    // at sample 5 and at sample 4 billion alike (a float product of the
    // sample number would step by multiples of 1/4096 at 5,000 samples).
    for (uint32_t n : {5u, 5000u, 5000000u, 4000000000u}) {
        float step = golden_ratio_sequence(n + 1u) - golden_ratio_sequence(n);
        if (step < 0.0f) step += 1.0f;
        EXPECT_NEAR(step, 0.6180339887f, 2e-7f) << n;
    }
    EXPECT_EQ(golden_ratio_sequence(0u), 0.0f);
}

TEST(Kernel_Spectral, WavelengthSamplingCoversTheRangeWithItsDensity) {
    EXPECT_NEAR(sample_visible_wavelengths(0.0f), 360.0f, 1.0f);
    EXPECT_NEAR(sample_visible_wavelengths(1.0f), 830.0f, 1.5f);
    EXPECT_EQ(visible_wavelengths_pdf(359.9f), 0.0f);
    EXPECT_EQ(visible_wavelengths_pdf(830.1f), 0.0f);
    EXPECT_GT(visible_wavelengths_pdf(538.0f), visible_wavelengths_pdf(537.0f));
    EXPECT_GT(visible_wavelengths_pdf(538.0f), visible_wavelengths_pdf(539.0f));

    // The density integrates to about 1 over its support, and the sampler
    // inverts its cumulative distribution: CDF(sample(u)) = u.
    double integral = 0.0;
    std::vector<double> cdf_lambda, cdf_value;
    for (double l = 360.0; l <= 830.0; l += 0.05) {
        cdf_lambda.push_back(l);
        cdf_value.push_back(integral);
        integral += visible_wavelengths_pdf(float(l + 0.025)) * 0.05;
    }
    EXPECT_NEAR(integral, 1.0, 0.01);
    float previous = 0.0f;
    for (float u = 0.0f; u <= 1.0f; u += 1.0f / 64.0f) {
        float l = sample_visible_wavelengths(u);
        EXPECT_GE(l, previous);
        previous = l;
        size_t k = size_t(std::lower_bound(cdf_lambda.begin(), cdf_lambda.end(), double(l)) - cdf_lambda.begin());
        k = std::min(k, cdf_value.size() - 1);
        EXPECT_NEAR(cdf_value[k] / integral, u, 0.01) << "u " << u;
    }

    // The cheaper forms stay the distribution's own (atanh for the inverse,
    // sech^2 for the density), and the density drawn with a wavelength is
    // that of the wavelength: a mismatch would bias every colour.
    for (float u = 0.0f; u <= 1.0f; u += 1.0f / 256.0f) {
        double x = std::clamp(0.85691062 - 1.82750197 * double(u), -0.99999, 0.99999);
        double want_lambda = 538.0 - 138.888889 * std::atanh(x);
        double c = std::cosh(0.0072 * (want_lambda - 538.0));
        float l = sample_visible_wavelengths(u);
        double want_pdf = l >= 360.0f && l <= 830.0f ? 0.0039398042 / (c * c) : 0.0;
        float2 drawn = sample_visible_wavelength_and_pdf(u);
        EXPECT_NEAR(l, want_lambda, 2.5e-4) << "u " << u;
        EXPECT_EQ(drawn.x, l) << "u " << u;
        EXPECT_NEAR(visible_wavelengths_pdf(l), want_pdf, 1e-5 * want_pdf + 1e-9) << "u " << u;
        EXPECT_NEAR(drawn.y, visible_wavelengths_pdf(l), 1e-5 * want_pdf + 1e-9) << "u " << u;
    }

    // The logarithm behind the wavelengths: close to the exact value over
    // the whole range of ratios the sampling feeds it (about 5e-6 to 2e5)
    // and beyond, either side of 1.
    for (double v = 1e-8; v < 1e8; v *= 1.0137) {
        for (float a : {float(v), std::nextafter(float(v), 0.0f), 1.0f + (float(v) - 1.0f) * 1e-3f}) {
            for (float b : {1.0f, 0.7f, 1.3f, 3e-3f}) {
                double want = std::log(double(a) / double(b));
                EXPECT_NEAR(wavelength_log_ratio(a, b), want, 1e-7 + 1.2e-7 * std::abs(want)) << a << " / " << b;
            }
        }
    }
}

TEST(Kernel_Spectral, EqualEnergySpectrumResolvesToWhite) {
    // The resolve's estimate over stratified wavelength sets, as the camera
    // ray draws them: a constant spectrum of 1 is the illuminant E, which the
    // balanced matrix maps to (1, 1, 1).
    float3 xyz_sum = float3(0.0f);
    const int n = 4096;
    for (int s = 0; s < n; ++s) {
        float u = fract(float(s) * 0.618033988749895f + 0.37f);
        float3 xyz = float3(0.0f);
        for (int i = 0; i < 4; ++i) {
            float l = sample_visible_wavelengths(fract(u + 0.25f * float(i)));
            float pdf = visible_wavelengths_pdf(l);
            if (pdf > 0.0f) xyz += cie_xyz(l) / pdf;
        }
        xyz_sum += xyz / (4.0f * CIE_Y_INTEGRAL);
    }
    float3 rgb = xyz_to_linear_srgb(xyz_sum / float(n));
    EXPECT_NEAR(rgb.x, 1.0f, 0.03f);
    EXPECT_NEAR(rgb.y, 1.0f, 0.03f);
    EXPECT_NEAR(rgb.z, 1.0f, 0.03f);

    float3 white = xyz_to_linear_srgb(float3(1.0f));
    EXPECT_NEAR(white.x, 1.0f, 1e-6f);
    EXPECT_NEAR(white.y, 1.0f, 1e-6f);
    EXPECT_NEAR(white.z, 1.0f, 1e-6f);
    // The luminance fit peaks near 555 nm at about 1 and never goes negative
    // after the clamp.
    EXPECT_NEAR(cie_y(555.0f), 1.0f, 0.02f);
    EXPECT_GE(cie_xyz(480.0f).x, 0.0f);
}

TEST(Kernel_Spectral, TabulatedMatchingFunctionsFollowTheFit) {
    // At and between the entries, over the whole support: a table shifted by
    // one entry would miss by up to 0.06, a wrong stride by far more.
    for (float l = 360.0f; l <= 830.0f; l += 0.25f) {
        float3 want = cie_xyz(l), got = cie_xyz_tabulated(l);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1.5e-3f) << l << " nm, channel " << c;
    }
    // The resolve's estimate of the illuminant E keeps its colour.
    float3 fit = float3(0.0f), table = float3(0.0f);
    for (int s = 0; s < 4096; ++s) {
        float2 drawn = sample_visible_wavelength_and_pdf((float(s) + 0.5f) / 4096.0f);
        fit += cie_xyz(drawn.x) / drawn.y;
        table += cie_xyz_tabulated(drawn.x) / drawn.y;
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(table[c] / fit[c], 1.0f, 1e-4f) << "channel " << c;
    // Outside the support the end entries hold; NaN reads the first.
    for (float l : {0.0f, -INFINITY, NAN}) EXPECT_EQ(cie_xyz_tabulated(l).y, CIE_XYZ_TABLE[1]) << l;
    for (float l : {831.0f, 1e12f, INFINITY}) EXPECT_EQ(cie_xyz_tabulated(l).y, CIE_XYZ_TABLE[3 * 470 + 1]) << l;
}

TEST(Kernel_Spectral, DispersionLaws) {
    EXPECT_NEAR(cauchy_dispersion(1.5f, 40.0f, 587.6f), 1.5f, 1e-5f);
    for (float v : {0.0f, -3.0f}) EXPECT_EQ(cauchy_dispersion(1.5f, v, 450.0f), 1.5f);
    float n_f = cauchy_dispersion(1.5f, 40.0f, 486.1f);
    float n_c = cauchy_dispersion(1.5f, 40.0f, 656.3f);
    EXPECT_NEAR((1.5f - 1.0f) / (n_f - n_c), 40.0f, 0.05f);  // the Abbe number comes back
    EXPECT_NEAR(sellmeier_bk7(587.6f), 1.5168f, 2e-4f);
    EXPECT_GT(sellmeier_bk7(400.0f), sellmeier_bk7(700.0f));
}

TEST(Kernel_Spectral, TerminatingSecondaryWavelengthsHappensOnce) {
    Ray rays[2] = {};
    rays[0].throughput = float4(0.5f, 0.25f, 0.0f, 0.125f);
    rays[1].throughput = float4(0.5f, 0.0f, 0.0f, 0.0f);
    terminate_secondary_wavelengths(rays, 0u);
    EXPECT_EQ(rays[0].throughput.x, 2.0f);
    EXPECT_EQ(rays[0].throughput.y, 0.0f);
    EXPECT_EQ(rays[0].throughput.w, 0.0f);
    terminate_secondary_wavelengths(rays, 0u);
    EXPECT_EQ(rays[0].throughput.x, 2.0f);
    terminate_secondary_wavelengths(rays, 1u);
    EXPECT_EQ(rays[1].throughput.x, 0.5f);
}

TEST(Kernel_Spectral, UpliftTableOfCases) {
    const float4 lambdas = float4(420.0f, 510.0f, 590.0f, 680.0f);
    auto expect_lanes = [](float4 v, float4 want, const char* what) {
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], want[i], 1e-6f) << what << " lane " << i;
    };
    expect_lanes(uplift_rgb_to_spectrum(float3(0.0f), lambdas), float4(0.0f), "black");
    expect_lanes(uplift_rgb_to_spectrum(float3(-1.0f, -2.0f, -3.0f), lambdas), float4(0.0f), "negative");
    expect_lanes(uplift_rgb_to_spectrum(float3(0.5f), lambdas), float4(0.5f), "grey");
    expect_lanes(uplift_rgb_to_spectrum(float3(3.0f), lambdas), float4(3.0f), "bright grey");

    // (2, 1, 0.5): normalised to (1, 0.5, 0.25) = white 0.25 + yellow 0.25 +
    // red 0.5, then scaled back by 2.
    float4 bright = uplift_rgb_to_spectrum(float3(2.0f, 1.0f, 0.5f), lambdas);
    for (int i = 0; i < 4; ++i) {
        float l = lambdas[i];
        float want = 2.0f * 0.94f *
                     (0.25f * smits_eval(smits_white, l) + 0.25f * smits_eval(smits_yellow, l) +
                      0.5f * smits_eval(smits_red, l));
        EXPECT_NEAR(bright[i], want, 1e-5f) << i;
    }
    // Outside 380-720 nm the end entries hold.
    float4 red = uplift_rgb_to_spectrum(float3(1.0f, 0.0f, 0.0f), float4(300.0f, 379.0f, 721.0f, 900.0f));
    EXPECT_NEAR(red.x, 0.94f * smits_red[0], 1e-6f);
    EXPECT_NEAR(red.y, 0.94f * smits_red[0], 1e-6f);
    EXPECT_NEAR(red.z, 0.94f * smits_red[31], 1e-6f);
    EXPECT_NEAR(red.w, 0.94f * smits_red[31], 1e-6f);
    // Exact greys are answered before the general form, with what it would
    // return for them, bit for bit (zero and negatives give 0, values at or
    // below its threshold too, infinities are left to it).
    const float greys[] = {0.0f, -0.0f, -2.0f, 1e-7f, 1e-6f, 2e-6f, 0.18f, 0.8f, 1.0f, 1.5f, 200.0f, 3e38f, INFINITY};
    for (float g : greys) {
        float4 fast = uplift_rgb_to_spectrum(float3(g), lambdas);
        float4 general = uplift_rgb_to_spectrum_general(float3(g), lambdas);
        for (int i = 0; i < 4; ++i) {
            if (std::isnan(general[i])) {
                EXPECT_TRUE(std::isnan(fast[i])) << "grey " << g << " lane " << i;
            } else {
                EXPECT_EQ(as_type<uint>(fast[i]), as_type<uint>(general[i])) << "grey " << g << " lane " << i;
            }
        }
    }
    // Also far outside, where the sample position exceeds the integer range.
    EXPECT_NEAR(smits_eval(smits_red, 1e12f), smits_red[31], 1e-6f);
    EXPECT_NEAR(smits_eval(smits_red, INFINITY), smits_red[31], 1e-6f);
    EXPECT_NEAR(smits_eval(smits_red, -1e12f), smits_red[0], 1e-6f);
    // Exactly on a sample point the table value itself.
    EXPECT_NEAR(smits_eval(smits_blue, 380.0f + 9.0f * 340.0f / 31.0f), smits_blue[9], 1e-5f);
    // A wavelength between samples interpolates.
    float mid = smits_eval(smits_cyan, 380.0f + 19.5f * 340.0f / 31.0f);
    EXPECT_NEAR(mid, 0.5f * (smits_cyan[19] + smits_cyan[20]), 1e-4f);
}

TEST(Kernel_Spectral, UpliftedReflectancesResolveNearTheirColour) {
    // Round trip through the spectral estimate under the equal-energy white:
    // in-gamut reflectances come back close to themselves.
    const float3 colours[] = {float3(0.8f, 0.2f, 0.1f), float3(0.1f, 0.6f, 0.3f), float3(0.2f, 0.3f, 0.9f),
                              float3(0.9f, 0.9f, 0.2f)};
    for (float3 c : colours) {
        float3 xyz_sum = float3(0.0f);
        const int n = 4096;
        for (int s = 0; s < n; ++s) {
            float u = fract(float(s) * 0.618033988749895f + 0.11f);
            float4 l, pdf;
            for (int i = 0; i < 4; ++i) {
                l[i] = sample_visible_wavelengths(fract(u + 0.25f * float(i)));
                pdf[i] = visible_wavelengths_pdf(l[i]);
            }
            float4 v = uplift_rgb_to_spectrum(c, l);
            for (int i = 0; i < 4; ++i)
                if (pdf[i] > 0.0f) xyz_sum += v[i] * cie_xyz(l[i]) / pdf[i] / (4.0f * CIE_Y_INTEGRAL);
        }
        float3 rgb = xyz_to_linear_srgb(xyz_sum / float(n));
        EXPECT_NEAR(rgb.x, c.x, 0.06f);
        EXPECT_NEAR(rgb.y, c.y, 0.06f);
        EXPECT_NEAR(rgb.z, c.z, 0.06f);
    }
}

// The call-free circle point against double-precision cos and sin of 2 pi u:
// every float of [0, 1) on a fine stride, the quarter turns themselves and
// their neighbours (where the remainder changes sign), and draws outside
// [0, 1), negative ones included.
TEST(Kernel_Spectral, UnitCirclePointFollowsCosAndSinOfTheTurn) {
    auto check = [](float u) {
        float2 e = unit_circle_point(u);
        double a = 2.0 * M_PI * double(u);
        EXPECT_NEAR(e.x, std::cos(a), 1.5e-7) << u;
        EXPECT_NEAR(e.y, std::sin(a), 1.5e-7) << u;
    };
    for (uint32_t i = 0; i < (1u << 24); i += 7u) check(float(i) * (1.0f / 16777216.0f));
    for (float q : {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f}) {
        check(q);
        check(std::nextafter(q, -1.0f));
        check(std::nextafter(q, 2.0f));
    }
    for (float u : {-0.9f, -0.75f, -0.3f, -1e-8f, 1.3f, 2.75f, 17.1f}) check(u);
    // Exact at the quarter turns, signs included where they matter.
    EXPECT_EQ(unit_circle_point(0.0f).x, 1.0f);
    EXPECT_EQ(unit_circle_point(0.25f).y, 1.0f);
    EXPECT_EQ(unit_circle_point(0.5f).x, -1.0f);
    EXPECT_EQ(unit_circle_point(0.75f).y, -1.0f);
}

TEST(Kernel_Spectral, SigmoidSpectraAndSphereSampling) {
    EXPECT_EQ(evaluate_sigmoid_polynomial(float3(0.0f), 500.0f), 0.5f);
    float4 v = sample_sigmoid_polynomial(float3(0.0f, 0.1f, -50.0f), float4(400.0f, 500.0f, 600.0f, 700.0f));
    EXPECT_NEAR(v.y, 0.5f, 1e-6f);
    EXPECT_LT(v.x, v.z);
    EXPECT_NEAR(v.x, evaluate_sigmoid_polynomial(float3(0.0f, 0.1f, -50.0f), 400.0f), 1e-7f);

    float3 mean = float3(0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        float3 d = uniformSampleSphere(float2(uni(rng), uni(rng)));
        EXPECT_NEAR(length(d), 1.0f, 1e-5f);
        mean += d;
    }
    mean /= 20000.0f;
    EXPECT_LT(length(mean), 0.03f);
}

}  // namespace
