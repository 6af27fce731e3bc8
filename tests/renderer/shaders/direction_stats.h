#pragma once
// Statistics over directions on the unit sphere for the BSDF tests: a
// stratified integral of a function of the direction, and a chi-square test of
// sampled directions against a density. Include after kernel_host.h.

#include <functional>
#include <string>

namespace kernel_test {

// Stratified, jittered integral over the whole sphere of f(w) dw.
inline float4 integrate_over_sphere(const std::function<float4(float3)>& f, int nz = 256, int nphi = 512) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    float4 sum = float4(0.0f);
    double dw = 4.0 * M_PI / (double(nz) * nphi);
    for (int i = 0; i < nz; ++i) {
        for (int j = 0; j < nphi; ++j) {
            float z = -1.0f + 2.0f * (float(i) + uni(rng)) / float(nz);
            float phi = 2.0f * M_PI_F * (float(j) + uni(rng)) / float(nphi);
            float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
            sum += f(float3(r * std::cos(phi), r * std::sin(phi), z));
        }
    }
    return sum * float(dw);
}

// Chi-square test of n sampled directions against a density, over equal-area
// bins of the sphere with one more bin for failed samples (whose expected
// count is the density's missing mass). Sample k draws with index k. The
// expected counts integrate the density over sub x sub points per bin: sharp
// lobes (a refraction through a smooth interface) need more. Returns the
// Wilson-Hilferty z score; `report` receives the figures.
inline double chi_square_z(const std::function<bool(uint32_t, float3&)>& sample,
                           const std::function<float(float3)>& pdf, int n, std::string& report, int sub = 8) {
    const int nz = 24, nphi = 48;
    std::vector<double> observed(nz * nphi + 1, 0.0), expected(nz * nphi + 1, 0.0);
    for (int k = 0; k < n; ++k) {
        float3 wi;
        if (!sample(uint32_t(k), wi)) {
            observed[nz * nphi] += 1.0;
            continue;
        }
        wi = normalize(wi);
        int iz = std::min(nz - 1, std::max(0, int((wi.z + 1.0f) * 0.5f * nz)));
        float phi = std::atan2(wi.y, wi.x);
        if (phi < 0.0f) phi += 2.0f * M_PI_F;
        int ip = std::min(nphi - 1, std::max(0, int(phi / (2.0f * M_PI_F) * nphi)));
        observed[iz * nphi + ip] += 1.0;
    }
    double total_mass = 0.0;
    for (int iz = 0; iz < nz; ++iz) {
        for (int ip = 0; ip < nphi; ++ip) {
            double mass = 0.0;
            for (int a = 0; a < sub; ++a) {
                for (int b = 0; b < sub; ++b) {
                    float z = -1.0f + 2.0f * (float(iz) + (float(a) + 0.5f) / sub) / nz;
                    float phi = 2.0f * M_PI_F * (float(ip) + (float(b) + 0.5f) / sub) / nphi;
                    float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
                    mass += pdf(float3(r * std::cos(phi), r * std::sin(phi), z));
                }
            }
            mass *= 4.0 * M_PI / (double(nz) * nphi * sub * sub);
            expected[iz * nphi + ip] = mass * n;
            total_mass += mass;
        }
    }
    expected[nz * nphi] = std::max(0.0, 1.0 - total_mass) * n;
    // Pool bins with small expectations into one.
    double chi2 = 0.0, pooled_obs = 0.0, pooled_exp = 0.0;
    int dof = -1;
    for (size_t i = 0; i < observed.size(); ++i) {
        if (expected[i] < 5.0) {
            pooled_obs += observed[i];
            pooled_exp += expected[i];
            continue;
        }
        double d = observed[i] - expected[i];
        chi2 += d * d / expected[i];
        ++dof;
    }
    if (pooled_exp > 0.0) {
        double d = pooled_obs - pooled_exp;
        chi2 += d * d / std::max(pooled_exp, 1.0);
        ++dof;
    }
    dof = std::max(dof, 1);
    double k = dof;
    double z = (std::cbrt(chi2 / k) - (1.0 - 2.0 / (9.0 * k))) / std::sqrt(2.0 / (9.0 * k));
    report = "chi2 " + std::to_string(chi2) + " dof " + std::to_string(dof) + " mass " + std::to_string(total_mass) +
             " failures " + std::to_string(int(observed[nz * nphi]));
    return z;
}

}  // namespace kernel_test
