#include "renderer/sky.h"

// Every model works in the sky's local frame: z is up (the image's pole), and
// a pixel at azimuth phi and angle theta from the pole is
// (sin theta cos phi, sin theta sin phi, cos theta). With the y pole the light
// frame's (z, x, y) are the local (x, y, z), with the z pole they are the same;
// both are rotations, so angles between directions do not change.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "common/cpu.h"
#include "common/memory.h"
#include "common/workers.h"
#include "image/exr_writer.h"
#include "maths/maths.h"
#include "renderer/sky_hosek_data.h"
#include "renderer/sky_nishita_data.h"
#include "renderer/sky_preetham_data.h"

namespace renderer {

static constexpr double PI = 3.14159265358979323846;
static constexpr int W = PROCEDURAL_SKY_WIDTH;
static constexpr int H = PROCEDURAL_SKY_HEIGHT;
static constexpr int MAX_THREADS = 8;

// Largest angle from the pole a pixel is evaluated at by the analytic models:
// just above the horizon, so the lower hemisphere repeats the horizon.
static constexpr double HORIZON_THETA = 1.5697963;

// ---------------------------------------------------------------------------
// Small helpers.

using V3 = maths::Vec3d;
using maths::dot;
using maths::length;

// Clamp that turns NaN into the lower bound, so no NaN becomes a table index.
static double _clamp(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

// e^x in single precision, within a few units in the last place for x in
// [-87, 88] (clamped outside). Written without library calls so that loops over
// wavelengths vectorise: the atmosphere models spend most of their time here.
// x = n ln 2 + r with |r| <= ln 2 / 2; e^r by the Cephes polynomial; 2^n by
// the exponent bits.
[[gnu::always_inline]] static inline float _exp(float x) {
    x = std::fmin(std::fmax(x, -87.0f), 88.0f);
    const float n = std::floor(x * 1.44269504f + 0.5f);
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float e = p * r * r + r + 1.0f;
    const uint32_t bits = (uint32_t)((int32_t)n + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return e * scale;
}

// Natural logarithm of a positive, normal single-precision x: x = m 2^e with m
// in [sqrt(1/2), sqrt(2)), log m by the Cephes polynomial.
[[gnu::always_inline]] static inline float _log(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    float e = (float)((int32_t)((bits >> 23) & 0xFF) - 126);
    bits = (bits & 0x007FFFFFu) | 0x3F000000u;  // m in [0.5, 1)
    float m;
    std::memcpy(&m, &bits, 4);
    if (m < 0.70710678f) {
        e -= 1;
        m = m + m - 1;
    } else {
        m = m - 1;
    }
    const float z = m * m;
    float y = 7.0376836292e-2f;
    y = y * m - 1.1514610310e-1f;
    y = y * m + 1.1676998740e-1f;
    y = y * m - 1.2420140846e-1f;
    y = y * m + 1.4249322787e-1f;
    y = y * m - 1.6668057665e-1f;
    y = y * m + 2.0000714765e-1f;
    y = y * m - 2.4999993993e-1f;
    y = y * m + 3.3333331174e-1f;
    y = y * m * z;
    y += -2.12194440e-4f * e;
    y += -0.5f * z;
    return m + y + 0.693359375f * e;
}

// CIE XYZ to linear sRGB (D65), each channel at least 0.
static void _xyz_to_srgb(const double xyz[3], float out[3]) {
    const double X = xyz[0], Y = xyz[1], Z = xyz[2];
    out[0] = (float)std::fmax(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z, 0.0);
    out[1] = (float)std::fmax(-0.969266 * X + 1.8760108 * Y + 0.041556 * Z, 0.0);
    out[2] = (float)std::fmax(0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z, 0.0);
}

// Runs fn(row) for rows 0..count-1 on up to `threads` threads (the caller is
// one of them). Workers claim rows through one counter and are joined before
// the call returns; a worker that cannot be started leaves its share to the rest.
template <class F>
static void _parallel_rows(int count, int threads, const F& fn) {
    std::atomic<int> next{0};
    auto work = [&] {
        for (int r = next.fetch_add(1); r < count; r = next.fetch_add(1)) fn(r);
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < std::min(threads, count); ++i)
        if (!common::start_worker(&pool, work)) break;
    work();
    for (std::thread& t : pool) t.join();
}

// A working table from the bake's allocator, or null when it cannot be had.
struct _Table {
    std::pmr::memory_resource* allocator = nullptr;
    float* data = nullptr;
    size_t count = 0;

    _Table(std::pmr::memory_resource* a, size_t n) : allocator(a), count(n) {
        try {
            data = (float*)allocator->allocate(n * sizeof(float), alignof(float));
        } catch (const std::bad_alloc&) {
            data = nullptr;
        }
    }
    ~_Table() {
        if (data) allocator->deallocate(data, count * sizeof(float), alignof(float));
    }
    _Table(const _Table&) = delete;
    _Table& operator=(const _Table&) = delete;
};

// The two texels and the weight of the second for a linear look-up at
// continuous texel coordinate x, the texel indices clamped to 0..n-1.
static void _texel_span(double x, int n, int* i0, int* i1, float* t) {
    const double f = std::floor(x);
    *i0 = (int)_clamp(f, 0, n - 1);
    *i1 = (int)_clamp(f + 1, 0, n - 1);
    *t = (float)(x - f);
}

// Bilinear read of a (w x h x channels) table at continuous texel coordinates
// whose integer texel indices are clamped to the table.
static void _bilinear(const float* table, int w, int h, int channels, double x, double y, double* out) {
    int x0, x1, y0, y1;
    float tx, ty;
    _texel_span(x, w, &x0, &x1, &tx);
    _texel_span(y, h, &y0, &y1, &ty);
    const float* a = table + ((size_t)y0 * w + x0) * channels;
    const float* b = table + ((size_t)y0 * w + x1) * channels;
    const float* c = table + ((size_t)y1 * w + x0) * channels;
    const float* d = table + ((size_t)y1 * w + x1) * channels;
    for (int k = 0; k < channels; ++k) {
        double top = a[k] + (b[k] - a[k]) * tx;
        double bottom = c[k] + (d[k] - c[k]) * tx;
        out[k] = top + (bottom - top) * ty;
    }
}

// Table coordinates of a direction for the two atmosphere models' sky tables:
// azimuth relative to the sun across the columns, with the sun between columns
// 255 and 256, and elevation on a square-root scale (more rows near the
// horizon) with the horizon between rows 127 and 128.
static void _sky_table_coords(double phi, double sun_phi, double elevation, double* x, double* y) {
    double u = (phi - sun_phi) / (-2.0 * PI) + 0.5;
    u -= std::floor(u);
    double s = elevation < 0 ? -1.0 : (elevation > 0 ? 1.0 : 0.0);
    double v = 0.5 + 0.5 * s * std::sqrt(std::fabs(elevation) / (PI / 2));
    *x = W * u - 0.5;
    *y = H * v - 0.5;
}

// Pixel geometry shared by every model: per column the azimuth and its
// cosine and sine, per row the angle from the pole and its cosine and sine.
struct _Pixel_Grid {
    double phi[W], cos_phi[W], sin_phi[W];
    double theta[H], cos_theta[H], sin_theta[H];
};

static void _init_grid(_Pixel_Grid* g) {
    for (int c = 0; c < W; ++c) {
        g->phi[c] = (0.5 - (c + 0.5) / W) * 2.0 * PI;
        g->cos_phi[c] = std::cos(g->phi[c]);
        g->sin_phi[c] = std::sin(g->phi[c]);
    }
    for (int r = 0; r < H; ++r) {
        g->theta[r] = (r + 0.5) / H * PI;
        g->cos_theta[r] = std::cos(g->theta[r]);
        g->sin_theta[r] = std::sin(g->theta[r]);
    }
}

// ---------------------------------------------------------------------------
// Hosek-Wilkie.

// Quintic Bernstein weights of the six elevation control points.
static void _bernstein5(double x, double w[6]) {
    const double y = 1.0 - x;
    w[0] = y * y * y * y * y;
    w[1] = 5 * x * y * y * y * y;
    w[2] = 10 * x * x * y * y * y;
    w[3] = 10 * x * x * x * y * y;
    w[4] = 5 * x * x * x * x * y;
    w[5] = x * x * x * x * x;
}

// Shared blend over albedo and turbidity: `block(a, t)` evaluates the dataset
// block of albedo a (0, 1) and turbidity t (1..10).
template <class Block>
static double _hosek_blend(double turbidity, double albedo, const Block& block) {
    const double t = _clamp(turbidity, 1, 10);
    const int t0 = std::min((int)t, 9);
    const double ft = t - t0;
    const double a = _clamp(albedo, 0, 1);
    double low = (1 - ft) * block(0, t0) + ft * block(0, t0 + 1);
    double high = (1 - ft) * block(1, t0) + ft * block(1, t0 + 1);
    return (1 - a) * low + a * high;
}

static void _cook_hosek_channel_config(const double* dataset, double turbidity, double albedo, double elevation,
                                       double out[9]) {
    double w[6];
    _bernstein5(std::cbrt(elevation / (PI / 2)), w);
    for (int c = 0; c < 9; ++c) {
        out[c] = _hosek_blend(turbidity, albedo, [&](int a, int t) {
            const double* block = dataset + (size_t)((a * 10 + (t - 1)) * 6) * 9;
            double v = 0;
            for (int k = 0; k < 6; ++k) v += w[k] * block[k * 9 + c];
            return v;
        });
    }
}

static double _cook_hosek_channel_radiance(const double* dataset, double turbidity, double albedo, double elevation) {
    double w[6];
    _bernstein5(std::cbrt(elevation / (PI / 2)), w);
    return _hosek_blend(turbidity, albedo, [&](int a, int t) {
        const double* block = dataset + (size_t)(a * 10 + (t - 1)) * 6;
        double v = 0;
        for (int k = 0; k < 6; ++k) v += w[k] * block[k];
        return v;
    });
}

struct _Hosek {
    double config[3][9];
    double radiance[3];
    V3 sun;  // up component at least 0
};

static void _hosek_setup(const Procedural_Sky_Params& p, V3 sun, _Hosek* m) {
    const double elevation = std::asin(_clamp(sun.z, 0, 1));
    const double albedo = (p.ground_albedo[0] + p.ground_albedo[1] + p.ground_albedo[2]) / 3.0;
    for (int ch = 0; ch < 3; ++ch) {
        _cook_hosek_channel_config(SKY_HOSEK_XYZ_CONFIG[ch], p.turbidity, albedo, elevation, m->config[ch]);
        m->radiance[ch] = _cook_hosek_channel_radiance(SKY_HOSEK_XYZ_RADIANCE[ch], p.turbidity, albedo, elevation);
    }
    V3 s = {sun.x, sun.y, std::fmax(sun.z, 0.0)};
    double len = length(s);
    m->sun = len > 0 ? s * (1.0 / len) : V3{1, 0, 0};
}

static void _hosek_pixel(const _Hosek& m, V3 dir, double cos_theta, double xyz[3]) {
    const double cos_gamma = _clamp(dot(m.sun, dir), -1, 1);
    const double gamma = std::acos(cos_gamma);
    for (int ch = 0; ch < 3; ++ch) {
        const double* k = m.config[ch];
        const double A = k[0], B = k[1], C = k[2], D = k[3], E = k[4], F = k[5], G = k[6], Hc = k[7], I = k[8];
        double mie = (1 + cos_gamma * cos_gamma) / std::pow(std::fmax(1 + I * I - 2 * I * cos_gamma, 1e-4), 1.5);
        double value = (1 + A * std::exp(B / (cos_theta + 0.01))) *
                       (C + D * std::exp(E * gamma) + F * cos_gamma * cos_gamma + G * mie +
                        Hc * std::sqrt(std::fmax(cos_theta, 0.0)));
        xyz[ch] = value * m.radiance[ch];
    }
}

// ---------------------------------------------------------------------------
// Preetham, Shirley and Smits.

struct _Preetham {
    double perez[3][5];  // Y, x, y
    double zenith[3];    // Y, x, y
    double norm[3];      // max(F(0, theta_s), 1e-4) per quantity
    V3 sun;
};

static double _perez(const double c[5], double cos_theta, double gamma, double cos_gamma) {
    return (1 + c[0] * std::exp(c[1] / cos_theta)) * (1 + c[2] * std::exp(c[3] * gamma) + c[4] * cos_gamma * cos_gamma);
}

static void _preetham_setup(const Procedural_Sky_Params& p, V3 sun, _Preetham* m) {
    const double T = _clamp(p.turbidity, 1, 10);
    const double theta_s = _clamp(std::acos(_clamp(sun.z, -1, 1)), 0, HORIZON_THETA);
    const double (*tables[3])[2] = {SKY_PREETHAM_PEREZ_LUMINANCE, SKY_PREETHAM_PEREZ_CHROMA_X,
                                    SKY_PREETHAM_PEREZ_CHROMA_Y};
    for (int q = 0; q < 3; ++q)
        for (int i = 0; i < 5; ++i) m->perez[q][i] = tables[q][i][0] * T + tables[q][i][1];

    const double* zl = SKY_PREETHAM_ZENITH_LUMINANCE;
    const double chi = (4.0 / 9.0 - T / 120.0) * (PI - 2 * theta_s);
    m->zenith[0] = std::fmax(((zl[0] * T + zl[1]) * std::tan(chi) + zl[2] * T + zl[3]) * 0.06, 0.001);
    const double t_row[3] = {T * T, T, 1};
    const double th_col[4] = {theta_s * theta_s * theta_s, theta_s * theta_s, theta_s, 1};
    const double (*zc[2])[4] = {SKY_PREETHAM_ZENITH_CHROMA_X, SKY_PREETHAM_ZENITH_CHROMA_Y};
    for (int q = 0; q < 2; ++q) {
        double v = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) v += t_row[i] * zc[q][i][j] * th_col[j];
        m->zenith[q + 1] = v;
    }
    for (int q = 0; q < 3; ++q) m->norm[q] = std::fmax(_perez(m->perez[q], 1.0, theta_s, std::cos(theta_s)), 1e-4);
    m->sun = sun;
}

static void _preetham_pixel(const _Preetham& m, V3 dir, double cos_theta, double xyz[3]) {
    const double cos_gamma = _clamp(dot(m.sun, dir), -1, 1);
    const double gamma = std::acos(cos_gamma);
    const double ct = std::fmax(cos_theta, 0.001);
    double v[3];
    for (int q = 0; q < 3; ++q) v[q] = m.zenith[q] * _perez(m.perez[q], ct, gamma, cos_gamma) / m.norm[q];
    const double Y = v[0], x = v[1], y = v[2];
    if (!(y > 0)) {
        xyz[0] = xyz[1] = xyz[2] = 0;
        return;
    }
    xyz[0] = x / y * Y;
    xyz[1] = Y;
    xyz[2] = (1 - x - y) / y * Y;
}

// ---------------------------------------------------------------------------
// Nishita single scattering (metres).

static constexpr int NWL = SKY_NISHITA_WAVELENGTHS;
static constexpr double NISHITA_GROUND = 6360000.0;
static constexpr double NISHITA_TOP = 6420000.0;
static constexpr double NISHITA_MIE = 2e-5;
static constexpr double NISHITA_MIE_EXTINCTION = 2.22e-5;
static constexpr int NISHITA_STEPS = 32;

struct _Densities {
    double air, dust, ozone;
};

// Single-precision copies of the spectral tables for the vectorised loops.
struct _Nishita_Spectra {
    float rayleigh[NWL], ozone[NWL], irradiance[NWL];
};
static constexpr _Nishita_Spectra _make_nishita_spectra() {
    _Nishita_Spectra t{};
    for (int i = 0; i < NWL; ++i) {
        t.rayleigh[i] = (float)SKY_NISHITA_RAYLEIGH_COEFF[i];
        t.ozone[i] = (float)SKY_NISHITA_OZONE_COEFF[i];
        t.irradiance[i] = (float)SKY_NISHITA_IRRADIANCE[i];
    }
    return t;
}
static constexpr _Nishita_Spectra NISHITA_SPECTRA = _make_nishita_spectra();

static double _ozone_profile(double h) { return std::fmax(1.0 - std::fabs(h - 25000.0) / 15000.0, 0.0); }

// Distance along `dir` from `origin` (inside the top sphere) to that sphere.
static double _distance_to_sphere(V3 origin, V3 dir, double radius) {
    const double b = dot(origin, dir);
    const double c = dot(origin, origin) - radius * radius;
    const double disc = b * b - c;
    if (disc < 0) return 0;
    return std::fmax(-b + std::sqrt(disc), 0.0);
}

// Largest number of directions handled together: one half row of a table.
static constexpr int NISHITA_BATCH = W / 2;

// Optical depths to the top of the atmosphere along n rays that start at the
// same distance from the planet's centre (|origin|^2 = r2), ray k with
// b[k] = origin_k . dir_k, by the 8-point Gauss-Laguerre rule over fractions
// of each ray's length. Depths are of the density profiles alone (no density
// parameters applied). The loops run across the rays so that they vectorise.
static void _ray_optical_depths(double r2, const float* b, int n, float* rayleigh, float* mie, float* ozone) {
    // Height at distance t: with q = |origin + t dir|^2 - R^2, h = q / (sqrt(R^2 + q) + R),
    // which keeps the few metres of a low ray exact in single precision.
    const float R = (float)NISHITA_GROUND;
    const float q0 = (float)(r2 - NISHITA_GROUND * NISHITA_GROUND);
    const float c_top = (float)(r2 - NISHITA_TOP * NISHITA_TOP);
    float L[NISHITA_BATCH];
    for (int k = 0; k < n; ++k) {
        // Far root of t^2 + 2 b t + c_top = 0 (c_top < 0 inside), without
        // cancellation for rays that point upwards.
        const float root = std::sqrt(std::fmax(b[k] * b[k] - c_top, 0.0f));
        L[k] = std::fmax(b[k] > 0 ? -c_top / (b[k] + root) : root - b[k], 0.0f);
        rayleigh[k] = mie[k] = ozone[k] = 0;
    }
    for (int i = 0; i < 8; ++i) {
        const float node = (float)SKY_NISHITA_QUADRATURE_NODES[i], w = (float)SKY_NISHITA_QUADRATURE_WEIGHTS[i];
        for (int k = 0; k < n; ++k) {
            const float t = node * L[k];
            const float q = q0 + t * (2 * b[k] + t);
            const float h = q / (std::sqrt(std::fmax(R * R + q, 0.0f)) + R);
            rayleigh[k] += w * _exp(h * (-1.0f / 8000.0f));
            mie[k] += w * _exp(h * (-1.0f / 1200.0f));
            ozone[k] += w * std::fmax(1.0f - std::fabs(h - 25000.0f) * (1.0f / 15000.0f), 0.0f);
        }
    }
    for (int k = 0; k < n; ++k) rayleigh[k] *= L[k], mie[k] *= L[k], ozone[k] *= L[k];
}

// Optical depths from `origin` (inside the atmosphere) to its top along `dir`.
static V3 _ray_optical_depth(V3 origin, V3 dir) {
    const float b = (float)dot(origin, dir);
    float rayleigh, mie, ozone;
    _ray_optical_depths(dot(origin, origin), &b, 1, &rayleigh, &mie, &ozone);
    return {rayleigh, mie, ozone};
}

static double _rayleigh_phase(double mu) { return 3.0 / (16.0 * PI) * (1 + mu * mu); }

static double _nishita_mie_phase(double mu) {
    // Cornette-Shanks form with g = 0.76.
    const double g = 0.76;
    return 3.0 * (1 - g * g) * (1 + mu * mu) / (8.0 * PI * (2 + g * g) * std::pow(1 + g * g - 2 * g * mu, 1.5));
}

// Single-scattered spectra arriving at the observer from n directions that
// share one elevation (their samples lie at the same heights, so densities and
// view depths are common), times the step lengths, at the 21 wavelengths.
static void _single_scattering(const V3* dirs, int n, V3 sun, double observer_radius, const _Densities& d,
                               float (*spectrum)[NWL]) {
    float acc[NWL][NISHITA_BATCH] = {};
    float phase_r[NISHITA_BATCH], phase_m[NISHITA_BATCH], mu[NISHITA_BATCH];
    for (int k = 0; k < n; ++k) {
        mu[k] = (float)dot(dirs[k], sun);
        phase_r[k] = (float)_rayleigh_phase(mu[k]);
        phase_m[k] = (float)_nishita_mie_phase(mu[k]);
    }
    const V3 origin = {0, 0, observer_radius};
    const double L = _distance_to_sphere(origin, dirs[0], NISHITA_TOP);
    const double step = L / NISHITA_STEPS;
    const double up = dirs[0].z, across = std::sqrt(std::fmax(1 - up * up, 0.0));
    V3 view_depth = {0, 0, 0};
    float b[NISHITA_BATCH], sun_r[NISHITA_BATCH], sun_m[NISHITA_BATCH], sun_o[NISHITA_BATCH];
    float depth_r[NISHITA_BATCH], mie_ext[NISHITA_BATCH], depth_o[NISHITA_BATCH];
    float rayleigh_term[NISHITA_BATCH], mie_term[NISHITA_BATCH];
    for (int s = 0; s < NISHITA_STEPS; ++s) {
        // Sample at distance t: the same height for every direction.
        const double t = (s + 0.5) * step;
        const double r2 = (t * across) * (t * across) + (observer_radius + t * up) * (observer_radius + t * up);
        const double h = std::sqrt(r2) - NISHITA_GROUND;
        const V3 dens = {_exp((float)(-h / 8000.0)) * d.air, _exp((float)(-h / 1200.0)) * d.dust,
                         _ozone_profile(h) * d.ozone};
        view_depth = view_depth + dens * step;
        // Towards the sun from each sample: p . sun = origin . sun + t (dir . sun).
        for (int k = 0; k < n; ++k) b[k] = (float)(observer_radius * sun.z + t * mu[k]);
        _ray_optical_depths(r2, b, n, sun_r, sun_m, sun_o);
        const float ground_c = (float)(r2 - NISHITA_GROUND * NISHITA_GROUND);
        const float fstep = (float)step;
        for (int k = 0; k < n; ++k) {
            // A sample whose path to the sun meets the ground gets no sunlight.
            const bool lit = !(b[k] <= 0 && b[k] * b[k] - ground_c > 0);
            depth_r[k] = (float)view_depth.x + sun_r[k] * (float)d.air;
            mie_ext[k] = (float)NISHITA_MIE_EXTINCTION * ((float)view_depth.y + sun_m[k] * (float)d.dust);
            depth_o[k] = (float)view_depth.z + sun_o[k] * (float)d.ozone;
            rayleigh_term[k] = lit ? (float)dens.x * phase_r[k] * fstep : 0.0f;
            mie_term[k] = lit ? (float)(dens.y * NISHITA_MIE) * phase_m[k] * fstep : 0.0f;
        }
        const _Nishita_Spectra& tab = NISHITA_SPECTRA;
        for (int w = 0; w < NWL; ++w) {
            const float beta_r = tab.rayleigh[w], beta_o = tab.ozone[w], sun_w = tab.irradiance[w];
            for (int k = 0; k < n; ++k) {
                const float tau = beta_r * depth_r[k] + mie_ext[k] + beta_o * depth_o[k];
                acc[w][k] += sun_w * _exp(-tau) * (rayleigh_term[k] * beta_r + mie_term[k]);
            }
        }
    }
    for (int k = 0; k < n; ++k)
        for (int w = 0; w < NWL; ++w) spectrum[k][w] = acc[w][k];
}

static void _spectrum_to_xyz(const float spectrum[NWL], double xyz[3]) {
    xyz[0] = xyz[1] = xyz[2] = 0;
    for (int w = 0; w < NWL; ++w)
        for (int k = 0; k < 3; ++k) xyz[k] += spectrum[w] * SKY_NISHITA_CMF_XYZ[w][k];
    for (int k = 0; k < 3; ++k) xyz[k] *= 20.0;
}

// Fade of the horizon colour below the horizon, by the sine of the depression.
static double _nishita_fade(double s) {
    if (!(s < 0.4)) return 0;
    const double f = 1 - 2.5 * s;
    return f * f * f;
}

struct _Nishita {
    _Densities dens;
    double observer_radius;
    V3 sun;  // local frame
    double sun_phi, sun_elevation;
    const float* table;  // 512 x 256 x XYZ, or null
};

static void _nishita_xyz(const _Nishita& m, V3 dir, double xyz[3]) {
    float spectrum[1][NWL];
    _single_scattering(&dir, 1, m.sun, m.observer_radius, m.dens, spectrum);
    _spectrum_to_xyz(spectrum[0], xyz);
}

// Fills table rows 128..255 (above the horizon, sun at longitude 0) and
// mirrors each entry; rows below are the horizon row faded.
static void _nishita_fill_table(const _Nishita& m, float* table, int threads) {
    const V3 sun = {std::cos(m.sun_elevation), 0, std::sin(m.sun_elevation)};
    _parallel_rows(H / 2, threads, [&](int i) {
        const int row = H / 2 + i;
        const double a = (double)row / (H / 2) - 1;
        const double lat = a * a * PI / 2;
        float* out = table + (size_t)row * W * 3;
        V3 dirs[W / 2];
        for (int c = 0; c < W / 2; ++c) {
            const double lon = c * 2 * PI / W - PI;
            dirs[c] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
        }
        float spectra[W / 2][NWL];
        _single_scattering(dirs, W / 2, sun, m.observer_radius, m.dens, spectra);
        for (int c = 0; c < W / 2; ++c) {
            double xyz[3];
            _spectrum_to_xyz(spectra[c], xyz);
            for (int k = 0; k < 3; ++k) out[c * 3 + k] = out[(W - 1 - c) * 3 + k] = (float)xyz[k];
        }
    });
    const float* horizon = table + (size_t)(H / 2) * W * 3;
    for (int row = 0; row < H / 2; ++row) {
        const double a = (double)row / (H / 2) - 1;
        const float fade = (float)_nishita_fade(std::sin(a * a * PI / 2));
        float* out = table + (size_t)row * W * 3;
        for (int k = 0; k < W * 3; ++k) out[k] = horizon[k] * fade;
    }
}

static void _sample_nishita_lut(const float* table, double x, double y, double xyz[3]) {
    _bilinear(table, W, H, 3, x, y, xyz);
}

static void _nishita_pixel(const _Nishita& m, double phi, double cos_phi, double sin_phi, double theta, double xyz[3]) {
    const double elevation = PI / 2 - theta;
    if (m.table) {
        double x, y;
        _sky_table_coords(phi, m.sun_phi, elevation, &x, &y);
        _sample_nishita_lut(m.table, x, y, xyz);
        return;
    }
    if (elevation >= 0) {
        _nishita_xyz(m, {std::sin(theta) * cos_phi, std::sin(theta) * sin_phi, std::cos(theta)}, xyz);
        return;
    }
    _nishita_xyz(m, {cos_phi, sin_phi, 0}, xyz);
    const double fade = _nishita_fade(std::sin(-elevation));
    for (int k = 0; k < 3; ++k) xyz[k] *= fade;
}

// ---------------------------------------------------------------------------
// Multiple-scattering model (kilometres, four wavelength channels).

static constexpr double MS_GROUND = 6371.0;
static constexpr double MS_TOP = 6471.0;
static constexpr int MS_STEPS = 64;
static constexpr int MS_T_W = 256;
static constexpr int MS_T_H = 64;

static constexpr double MS_RAYLEIGH_SCATTERING[4] = {0.006605, 0.01067, 0.01842, 0.03156};
static constexpr double MS_AEROSOL_ABSORPTION[4] = {2.8722e-24, 4.6168e-24, 7.9706e-24, 1.3578e-23};
static constexpr double MS_AEROSOL_SCATTERING[4] = {1.5908e-22, 1.7711e-22, 2.0942e-22, 2.4033e-22};
static constexpr double MS_OZONE_ABSORPTION[4] = {3.472e-25, 3.914e-25, 1.349e-25, 1.103e-26};
static constexpr double MS_SUN[4] = {1.679, 1.828, 1.986, 1.307};
static constexpr double MS_ISOTROPIC[4] = {0.00434, 0.00694, 0.01188, 0.02};

struct C4 {
    double v[4];
};

// Scattering and extinction coefficients at height h (km above the ground).
struct _Ms_Medium {
    double rayleigh[4], aerosol[4], extinction[4];
};

// Rayleigh, aerosol and ozone densities at height h (km), density parameters
// applied. h^1.1636424 is e^(1.1636424 ln h), sharing the logarithm with the
// ozone profile; heights below 1e-4 km count as 0 and 1e-4 respectively.
[[gnu::always_inline]] static inline void _ms_densities(float h, const _Densities& d, float* rayleigh, float* aerosol,
                                                       float* ozone) {
    const float lh = _log(std::fmax(h, 1e-4f));
    const float hp = h > 1e-4f ? _exp(1.1636424f * lh) : 0.0f;
    *rayleigh = _exp(-0.07771971f * hp) * (float)d.air;
    *aerosol = (_exp(h * (-1.0f / 0.73f)) + 1.4618815e-14f) * (float)(1.3681e20 * d.dust);
    *ozone = _exp(-(lh - 3.22261f) * (lh - 3.22261f) * 5.5555553f - lh) * (float)(3.785474e20 * 334.5 * d.ozone);
}

static _Ms_Medium _ms_medium(double h, const _Densities& d) {
    float rho_r, rho_a, rho_o;
    _ms_densities((float)h, d, &rho_r, &rho_a, &rho_o);
    _Ms_Medium m;
    for (int c = 0; c < 4; ++c) {
        m.rayleigh[c] = MS_RAYLEIGH_SCATTERING[c] * rho_r;
        m.aerosol[c] = MS_AEROSOL_SCATTERING[c] * rho_a;
        m.extinction[c] = m.rayleigh[c] + (MS_AEROSOL_ABSORPTION[c] + MS_AEROSOL_SCATTERING[c]) * rho_a +
                          MS_OZONE_ABSORPTION[c] * rho_o;
    }
    return m;
}

// Transmittance to the top of the atmosphere along direction cosine mu from
// altitude fraction a (0 ground, 1 top).
static C4 _ms_get_transmittance(double mu, double a, const _Densities& d) {
    const double r = MS_TOP * a + MS_GROUND * (1 - a);
    const double b = r * mu;
    const double disc = b * b - (r * r - MS_TOP * MS_TOP);
    C4 out = {{0, 0, 0, 0}};
    if (disc < 0) return out;
    const double t = -b + std::sqrt(disc);
    if (t < 0) return out;
    const double step = t / MS_STEPS;
    // Heights of the midpoints, then the densities across them.
    float h[MS_STEPS], rho_r[MS_STEPS], rho_a[MS_STEPS], rho_o[MS_STEPS];
    for (int s = 0; s < MS_STEPS; ++s) {
        const double ts = (s + 0.5) * step;
        h[s] = (float)(std::sqrt(r * r + ts * (2 * b + ts)) - MS_GROUND);
    }
    for (int s = 0; s < MS_STEPS; ++s) _ms_densities(h[s], d, &rho_r[s], &rho_a[s], &rho_o[s]);
    double sum_r = 0, sum_a = 0, sum_o = 0;
    for (int s = 0; s < MS_STEPS; ++s) sum_r += rho_r[s], sum_a += rho_a[s], sum_o += rho_o[s];
    for (int c = 0; c < 4; ++c) {
        const double depth = (MS_RAYLEIGH_SCATTERING[c] * sum_r +
                              (MS_AEROSOL_ABSORPTION[c] + MS_AEROSOL_SCATTERING[c]) * sum_a +
                              MS_OZONE_ABSORPTION[c] * sum_o) *
                             step;
        out.v[c] = _exp((float)-depth);
    }
    return out;
}

static C4 _ms_lookup_transmittance(const float* table, double mu, double a, const _Densities& d) {
    if (!table) return _ms_get_transmittance(mu, a, d);
    C4 out;
    _bilinear(table, MS_T_W, MS_T_H, 4, (MS_T_W - 1) * _clamp(0.5 * mu + 0.5, 0, 1), (MS_T_H - 1) * _clamp(a, 0, 1),
              out.v);
    return out;
}

struct _Ms {
    _Densities dens;
    double albedo;
    double observer_radius;  // km
    V3 sun;                  // local frame
    double sun_phi, sun_elevation;
    C4 ground_vertical;      // transmittance straight up from the ground
    const float* transmittance;  // 256 x 64 x 4, or null
    const float* table;          // 512 x 256 x XYZ, or null
};

// Length of the view segment: to the ground when the ray meets it ahead,
// otherwise to the top of the atmosphere.
static double _ms_segment(double observer_radius, V3 view) {
    const V3 origin = {0, 0, observer_radius};
    const double b = dot(origin, view);
    const double disc_ground = b * b - (observer_radius * observer_radius - MS_GROUND * MS_GROUND);
    if (disc_ground >= 0) {
        const double t = -b - std::sqrt(disc_ground);
        if (t > 0) return t;
    }
    return _distance_to_sphere(origin, view, MS_TOP);
}

// The samples of a view ray from the observer (on the local z axis): all that
// depends only on the ray's elevation, so one path serves every azimuth of a
// table row. Sample s lies at horizontal distance `across[s]` and height
// `along_z[s]` from the planet's centre.
struct _Ms_Path {
    double step = 0;  // 0: empty segment, no light
    double across[MS_STEPS], along_z[MS_STEPS], r[MS_STEPS];
    // A step adds T (S - S t) / extinction, with T the transmittance from the
    // observer to the step, t the step's own and S its scattering. Apart from
    // the light arriving at the sample, S is the Rayleigh and aerosol
    // scattering times the sun's irradiance, so each step's weight of the
    // sunlit (Rayleigh, aerosol) and of the multiply scattered light is fixed.
    float weight_rayleigh[MS_STEPS][4], weight_aerosol[MS_STEPS][4], weight_psi[MS_STEPS][4];
    float ground[MS_STEPS][4];  // light from the ground, before the sun's cosine
    // Rows of the transmittance table at the sample's altitude.
    int row0[MS_STEPS], row1[MS_STEPS];
    float row_t[MS_STEPS];
};

static void _ms_path(const _Ms& m, double elevation, _Ms_Path* path) {
    const double ce = std::cos(elevation), se = std::sin(elevation);
    const double segment = _ms_segment(m.observer_radius, {ce, 0, se});
    path->step = segment > 0 ? segment / MS_STEPS : 0;
    if (!(segment > 0)) return;
    double T[4] = {1, 1, 1, 1};
    for (int s = 0; s < MS_STEPS; ++s) {
        const double t = (s + 0.5) * path->step;
        path->across[s] = t * ce;
        path->along_z[s] = m.observer_radius + t * se;
        const double r = std::sqrt(path->across[s] * path->across[s] + path->along_z[s] * path->along_z[s]);
        path->r[s] = r;
        const double h = r - MS_GROUND;
        const _Ms_Medium med = _ms_medium(h, m.dens);
        const C4 vertical = _ms_lookup_transmittance(m.transmittance, 1.0, h / 100.0, m.dens);
        const double ratio = MS_GROUND / std::fmax(r, MS_GROUND);
        const double ground_view = 2 * PI * (1 - std::sqrt(std::fmax(1 - ratio * ratio, 0.0))) / (4 * PI);
        for (int c = 0; c < 4; ++c) {
            // 1 - t kept exact for thin steps.
            const double optical = med.extinction[c] * path->step;
            const double weight = T[c] * -std::expm1(-optical) / std::fmax(med.extinction[c], 1e-7) * MS_SUN[c];
            T[c] *= std::exp(-optical);
            path->weight_rayleigh[s][c] = (float)(med.rayleigh[c] * weight);
            path->weight_aerosol[s][c] = (float)(med.aerosol[c] * weight);
            path->weight_psi[s][c] = (float)((med.rayleigh[c] + med.aerosol[c]) * weight);
            path->ground[s][c] = (float)((m.albedo / PI) * ground_view * m.ground_vertical.v[c] /
                                         std::fmax(vertical.v[c], 1e-7));
        }
        _texel_span((MS_T_H - 1) * _clamp(h / 100.0, 0, 1), MS_T_H, &path->row0[s], &path->row1[s], &path->row_t[s]);
    }
}

// Light scattered towards the observer along `path` for n view directions of
// the path's elevation: direction k has horizontal unit vector (hx[k], hy[k])
// and cosine mu[k] with the sun. Single scattering of the sunlight that
// reaches each sample, plus an isotropic multiple-scattering term and light
// reflected by the ground. The per-sample work runs across the directions.
static constexpr int MS_BATCH = W / 2;

static void _ms_get_inscattering(const _Ms& m, const _Ms_Path& path, int n, const double* hx, const double* hy,
                                 const double* mu, V3 sun, C4* out) {
    for (int k = 0; k < n; ++k) out[k] = {{0, 0, 0, 0}};
    if (!(path.step > 0)) return;
    float phase_r[MS_BATCH], phase_m[MS_BATCH], sun_across[MS_BATCH], sum[MS_BATCH][4] = {};
    const double g = 0.8;
    for (int k = 0; k < n; ++k) {
        phase_r[k] = (float)_rayleigh_phase(mu[k]);
        phase_m[k] = (float)((1 - g * g) / (4 * PI * std::pow(1 + g * g - 2 * g * mu[k], 1.5)));
        sun_across[k] = (float)(hx[k] * sun.x + hy[k] * sun.y);
    }
    float mu_s[MS_BATCH], isotropic[MS_BATCH], tk[MS_BATCH];
    int k0[MS_BATCH], k1[MS_BATCH];
    for (int s = 0; s < MS_STEPS; ++s) {
        const double r = path.r[s];
        // The sun's cosine at the sample, and where the transmittance table is read.
        const float a = (float)(path.across[s] / r), b = (float)(path.along_z[s] * sun.z / r);
        for (int k = 0; k < n; ++k) {
            mu_s[k] = a * sun_across[k] + b;
            isotropic[k] = 1.0f / (5 * _exp(-17.92f * mu_s[k]) + 1);
            const float x = (MS_T_W - 1) * std::fmin(std::fmax(0.5f * mu_s[k] + 0.5f, 0.0f), 1.0f);
            k0[k] = (int)x;
            k1[k] = std::min(k0[k] + 1, MS_T_W - 1);
            tk[k] = x - (float)k0[k];
        }
        const float* a0 = m.transmittance + (size_t)path.row0[s] * MS_T_W * 4;
        const float* a1 = m.transmittance + (size_t)path.row1[s] * MS_T_W * 4;
        const float ta = path.row_t[s];
        for (int k = 0; k < n; ++k) {
            // Towards the sun from the sample (Ts) and from the ground below it (Tg).
            float Ts[4], Tg[4];
            if (m.transmittance) {
                const float* g0 = m.transmittance;
                const int i0 = k0[k] * 4, i1 = k1[k] * 4;
                const float t = tk[k];
                for (int c = 0; c < 4; ++c) {
                    const float top = a0[i0 + c] + (a0[i1 + c] - a0[i0 + c]) * t;
                    const float bottom = a1[i0 + c] + (a1[i1 + c] - a1[i0 + c]) * t;
                    Ts[c] = top + (bottom - top) * ta;
                    Tg[c] = g0[i0 + c] + (g0[i1 + c] - g0[i0 + c]) * t;
                }
            } else {
                const C4 ts = _ms_get_transmittance(mu_s[k], (r - MS_GROUND) / 100.0, m.dens);
                const C4 tg = _ms_get_transmittance(mu_s[k], 0.0, m.dens);
                for (int c = 0; c < 4; ++c) Ts[c] = (float)ts.v[c], Tg[c] = (float)tg.v[c];
            }
            for (int c = 0; c < 4; ++c) {
                const float psi = (float)MS_ISOTROPIC[c] * isotropic[k] + Tg[c] * path.ground[s][c] * mu_s[k];
                const float sunlit = path.weight_rayleigh[s][c] * phase_r[k] + path.weight_aerosol[s][c] * phase_m[k];
                sum[k][c] += Ts[c] * sunlit + psi * path.weight_psi[s][c];
            }
        }
    }
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 4; ++c) out[k].v[c] = sum[k][c];
}

static void _ms_to_xyz(const C4& c, double xyz[3]) {
    xyz[0] = 53.386917 * c.v[0] + 43.904846 * c.v[1] + 1.6137278 * c.v[2] + 20.762669 * c.v[3];
    xyz[1] = 22.981337 * c.v[0] + 71.34779 * c.v[1] + 18.42296 * c.v[2] + 2.3614213 * c.v[3];
    xyz[2] = 0.10250687 * c.v[1] + 31.742922 * c.v[2] + 110.480095 * c.v[3];
}

static void _ms_fill_transmittance(float* table, const _Densities& d, int threads) {
    _parallel_rows(MS_T_H, threads, [&](int i) {
        for (int k = 0; k < MS_T_W; ++k) {
            const C4 t = _ms_get_transmittance(2.0 * k / (MS_T_W - 1) - 1, (double)i / (MS_T_H - 1), d);
            for (int c = 0; c < 4; ++c) table[((size_t)i * MS_T_W + k) * 4 + c] = (float)t.v[c];
        }
    });
}

// Sky table: the sun at azimuth 0 and its elevation; columns 0..255 cover the
// azimuths from the anti-solar side up to the sun and are mirrored into the
// other half, with the same coordinates as the Nishita table.
static void _ms_fill_table(const _Ms& m, float* table, int threads) {
    const V3 sun = {std::cos(m.sun_elevation), 0, std::sin(m.sun_elevation)};
    _parallel_rows(H, threads, [&](int r) {
        const double s = 2.0 * (r + 0.5) / H - 1;
        const double elevation = (s < 0 ? -1 : 1) * s * s * PI / 2;
        _Ms_Path path;
        _ms_path(m, elevation, &path);
        float* out = table + (size_t)r * W * 3;
        double hx[W / 2], hy[W / 2], mu[W / 2];
        for (int c = 0; c < W / 2; ++c) {
            const double az = 2 * PI * (c + 0.5) / W - PI;
            hx[c] = std::cos(az), hy[c] = std::sin(az);
            mu[c] = dot({std::cos(elevation) * hx[c], std::cos(elevation) * hy[c], std::sin(elevation)}, sun);
        }
        C4 light[W / 2];
        _ms_get_inscattering(m, path, W / 2, hx, hy, mu, sun, light);
        for (int c = 0; c < W / 2; ++c) {
            double xyz[3];
            _ms_to_xyz(light[c], xyz);
            for (int k = 0; k < 3; ++k) out[c * 3 + k] = out[(W - 1 - c) * 3 + k] = (float)xyz[k];
        }
    });
}

// ---------------------------------------------------------------------------
// Parameters.

static bool _finite(float x) { return std::isfinite(x); }

Procedural_Sky_Params procedural_sky_params_from_infinite_light(const Infinite_Light& light) {
    Procedural_Sky_Params p;
    const uint32_t flags = light.flags;
    if (flags & PROCEDURAL_SKY_FLAG_MULTIPLE_SCATTERING)
        p.model = PROCEDURAL_SKY_MULTIPLE_SCATTERING;
    else if (flags & PROCEDURAL_SKY_FLAG_PREETHAM)
        p.model = PROCEDURAL_SKY_PREETHAM;
    else if (flags & PROCEDURAL_SKY_FLAG_NISHITA)
        p.model = PROCEDURAL_SKY_NISHITA;
    else
        p.model = PROCEDURAL_SKY_HOSEK_WILKIE;
    p.z_pole = (flags & PROCEDURAL_SKY_FLAG_POLE_Z) ? 1 : 0;
    const bool atmosphere = p.model == PROCEDURAL_SKY_NISHITA || p.model == PROCEDURAL_SKY_MULTIPLE_SCATTERING;

    const auto& c0 = light.transform[0];
    const auto& c1 = light.transform[1];
    const auto& c2 = light.transform[2];
    const auto& c3 = light.transform[3];

    // Sun direction, in double so that large lanes cannot overflow the length.
    const double sx = c2.x, sy = c2.y, sz = c2.z;
    const double len = std::sqrt(sx * sx + sy * sy + sz * sz);
    if (std::isfinite(len) && len > 1e-4) {
        p.sun_direction[0] = (float)(sx / len);
        p.sun_direction[1] = (float)(sy / len);
        p.sun_direction[2] = (float)(sz / len);
    } else if (p.z_pole) {
        p.sun_direction[0] = 0.4f, p.sun_direction[1] = 0.3f, p.sun_direction[2] = 0.8660254f;
    } else {
        p.sun_direction[0] = 0.4f, p.sun_direction[1] = 0.8660254f, p.sun_direction[2] = 0.3f;
    }

    const float turbidity = c3.x;
    p.turbidity = (_finite(turbidity) && turbidity > 0.1f) ? std::clamp(turbidity, 1.0f, 10.0f) : 2.5f;
    const float diameter = light.angular_diameter;
    p.sun_angular_diameter = (_finite(diameter) && diameter > 1e-4f) ? diameter : 0.009512044f;

    // A non-finite lane reads as 0: the lower bound in explicit mode, "absent"
    // in default mode.
    auto lane = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    float albedo;
    if (flags & PROCEDURAL_SKY_FLAG_EXPLICIT) {
        p.sun_intensity = std::max(lane(c2.w), 0.0f);
        p.altitude = std::max(lane(c1.w), 0.0f);
        p.air_density = std::clamp(lane(c3.y), 0.0f, 10.0f);
        p.ozone_density = std::clamp(lane(c0.w), 0.0f, 10.0f);
        if (atmosphere) {
            p.dust_density = std::clamp(lane(c3.z), 0.0f, 10.0f);
            albedo = std::clamp(lane(c3.w), 0.0f, 1.0f);
        } else {
            p.dust_density = 1.0f;
            albedo = std::clamp(lane(c3.z), 0.0f, 1.0f);
        }
    } else {
        auto positive = [&](float v, float fallback) { return lane(v) > 0 ? v : fallback; };
        p.sun_intensity = positive(c2.w, 1.0f);
        p.altitude = positive(c1.w, 0.0f);
        p.air_density = std::min(positive(c3.y, 1.0f), 10.0f);
        p.ozone_density = std::min(positive(c0.w, 1.0f), 10.0f);
        if (atmosphere) {
            p.dust_density = std::min(positive(c3.z, 1.0f), 10.0f);
            albedo = 0.3f;
        } else {
            p.dust_density = 1.0f;
            albedo = std::min(positive(c3.z, 0.3f), 1.0f);
        }
    }
    p.ground_albedo[0] = p.ground_albedo[1] = p.ground_albedo[2] = albedo;
    return p;
}

// The sun direction in the local frame (z up), unit length; a missing or
// broken direction gives the pole.
static V3 _local_sun(const Procedural_Sky_Params& p) {
    const double x = p.sun_direction[0], y = p.sun_direction[1], z = p.sun_direction[2];
    V3 s = p.z_pole ? V3{x, y, z} : V3{z, x, y};
    const double len = length(s);
    if (!(len > 0) || !std::isfinite(len)) return {0, 0, 1};
    return s * (1.0 / len);
}

static _Densities _densities(const Procedural_Sky_Params& p) {
    return {_clamp(p.air_density, 0, 10), _clamp(p.dust_density, 0, 10), _clamp(p.ozone_density, 0, 10)};
}

static double _mean_albedo(const Procedural_Sky_Params& p) {
    return _clamp((p.ground_albedo[0] + p.ground_albedo[1] + p.ground_albedo[2]) / 3.0, 0, 1);
}

// ---------------------------------------------------------------------------
// Bake.

Procedural_Sky_Pixels synthesize_procedural_sky_rgba_f32(const Procedural_Sky_Params& params,
                                                         std::pmr::memory_resource* allocator, int thread_count) {
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    Procedural_Sky_Pixels result{std::pmr::vector<float>(allocator), false};
    try {
        result.pixels.resize((size_t)W * H * 4);
    } catch (const std::bad_alloc&) {
        result.pixels = std::pmr::vector<float>(allocator);
        return result;
    }
    int threads = thread_count > 0 ? thread_count : (int)common::usable_cpu_count();
    threads = std::clamp(threads, 1, MAX_THREADS);

    static_assert(sizeof(_Pixel_Grid) < 32 * 1024, "pixel grid lives on the stack");
    _Pixel_Grid grid;
    _init_grid(&grid);

    const V3 sun = _local_sun(params);
    const double sun_phi = std::atan2(sun.y, sun.x);
    const double sun_elevation = std::asin(_clamp(sun.z, -1, 1));
    float* px = result.pixels.data();

    // Runs `pixel(c, r, xyz)` over the image and stores linear sRGB with alpha 1.
    auto bake = [&](const auto& pixel) {
        _parallel_rows(H, threads, [&](int r) {
            float* row = px + (size_t)r * W * 4;
            for (int c = 0; c < W; ++c) {
                double xyz[3];
                pixel(c, r, xyz);
                _xyz_to_srgb(xyz, row + c * 4);
                row[c * 4 + 3] = 1.0f;
            }
        });
    };
    // Direction of a pixel with its angle from the pole clamped to the horizon.
    auto clamped_dir = [&](int c, int r, double* cos_theta) {
        const double t = std::fmin(grid.theta[r], HORIZON_THETA);
        const double st = t == grid.theta[r] ? grid.sin_theta[r] : std::sin(t);
        *cos_theta = t == grid.theta[r] ? grid.cos_theta[r] : std::cos(t);
        return V3{st * grid.cos_phi[c], st * grid.sin_phi[c], *cos_theta};
    };

    switch (params.model) {
        case PROCEDURAL_SKY_NISHITA: {
            _Nishita m;
            m.dens = _densities(params);
            m.observer_radius = _clamp(params.altitude, 1, 59999) + NISHITA_GROUND;
            m.sun = sun;
            m.sun_phi = sun_phi;
            m.sun_elevation = sun_elevation;
            _Table table(allocator, (size_t)W * H * 3);
            m.table = table.data;
            if (table.data) _nishita_fill_table(m, table.data, threads);
            bake([&](int c, int r, double xyz[3]) {
                _nishita_pixel(m, grid.phi[c], grid.cos_phi[c], grid.sin_phi[c], grid.theta[r], xyz);
            });
            break;
        }
        case PROCEDURAL_SKY_MULTIPLE_SCATTERING: {
            _Ms m;
            m.dens = _densities(params);
            m.albedo = _mean_albedo(params);
            m.observer_radius = _clamp(params.altitude, 1, 99999) / 1000.0 + MS_GROUND;
            m.sun = sun;
            m.sun_phi = sun_phi;
            m.sun_elevation = sun_elevation;
            m.ground_vertical = _ms_get_transmittance(1.0, 0.0, m.dens);
            _Table transmittance(allocator, (size_t)MS_T_W * MS_T_H * 4);
            m.transmittance = transmittance.data;
            if (transmittance.data) _ms_fill_transmittance(transmittance.data, m.dens, threads);
            m.table = nullptr;
            _Table table(allocator, (size_t)W * H * 3);
            if (table.data) _ms_fill_table(m, table.data, threads);
            m.table = table.data;
            bake([&](int c, int r, double xyz[3]) {
                if (m.table) {
                    double x, y;
                    _sky_table_coords(grid.phi[c], m.sun_phi, PI / 2 - grid.theta[r], &x, &y);
                    _bilinear(m.table, W, H, 3, x, y, xyz);
                    return;
                }
                const V3 view = {grid.sin_theta[r] * grid.cos_phi[c], grid.sin_theta[r] * grid.sin_phi[c],
                                 grid.cos_theta[r]};
                _Ms_Path path;
                _ms_path(m, PI / 2 - grid.theta[r], &path);
                const double mu = dot(view, m.sun);
                C4 light;
                _ms_get_inscattering(m, path, 1, &grid.cos_phi[c], &grid.sin_phi[c], &mu, m.sun, &light);
                _ms_to_xyz(light, xyz);
            });
            break;
        }
        case PROCEDURAL_SKY_PREETHAM: {
            _Preetham m;
            _preetham_setup(params, sun, &m);
            bake([&](int c, int r, double xyz[3]) {
                double cos_theta;
                const V3 dir = clamped_dir(c, r, &cos_theta);
                _preetham_pixel(m, dir, cos_theta, xyz);
            });
            break;
        }
        default: {
            _Hosek m;
            _hosek_setup(params, sun, &m);
            bake([&](int c, int r, double xyz[3]) {
                double cos_theta;
                const V3 dir = clamped_dir(c, r, &cos_theta);
                _hosek_pixel(m, dir, cos_theta, xyz);
                for (int k = 0; k < 3; ++k) xyz[k] *= 0.009199393;
            });
            break;
        }
    }
    result.ok = true;
    return result;
}

Procedural_Sky_Exr synthesize_procedural_sky_exr_bytes(const Procedural_Sky_Params& params,
                                                       std::pmr::memory_resource* allocator, int thread_count) {
    Procedural_Sky_Exr result;
    common::Temp_Scope scratch;
    Procedural_Sky_Pixels sky = synthesize_procedural_sky_rgba_f32(params, scratch.allocator(), thread_count);
    if (!sky.ok) return result;
    result.bytes = image::encode_exr_rgba_f32_to_memory(W, H, sky.pixels, image::EXR_COMPRESSION_NONE, allocator);
    result.ok = result.bytes.data != nullptr;
    return result;
}

// ---------------------------------------------------------------------------
// Sun.

packed_float3 eval_procedural_sky_sun_radiance(const Procedural_Sky_Params& params, packed_float3* out_radiance) {
    const V3 sun = _local_sun(params);
    const double elevation = std::asin(_clamp(sun.z, -1, 1));
    const double diameter = std::isfinite(params.sun_angular_diameter) ? params.sun_angular_diameter : 0.0;
    const double half = std::fmin(std::fmax(diameter, 1e-4) / 2, HORIZON_THETA);
    const double omega = std::fmax(2 * PI * (1 - std::cos(half)), 1e-6);
    const double altitude_km = _clamp(params.altitude, 1, 99999) / 1000.0;
    const double dip = PI / 2 - std::asin(MS_GROUND / (altitude_km + MS_GROUND));
    const double intensity = std::isfinite(params.sun_intensity) ? params.sun_intensity : 0.0;

    double rgb[3] = {0, 0, 0};
    const bool set = elevation + half <= -dip;
    if (!set) switch (params.model) {
            case PROCEDURAL_SKY_NISHITA: {
                if (elevation + half <= 0) break;
                const _Densities d = _densities(params);
                const V3 origin = {0, 0, _clamp(params.altitude, 1, 59999) + NISHITA_GROUND};
                double xyz_sum[3] = {0, 0, 0};
                for (double e : {std::fmax(elevation - half, 0.0), elevation + half}) {
                    const V3 dir = {std::cos(e), 0, std::sin(e)};
                    const V3 depth = _ray_optical_depth(origin, dir);
                    float spectrum[NWL];
                    double xyz[3];
                    for (int w = 0; w < NWL; ++w)
                        spectrum[w] = (float)(SKY_NISHITA_IRRADIANCE[w] *
                                              std::exp(-(depth.x * SKY_NISHITA_RAYLEIGH_COEFF[w] * d.air +
                                                         depth.y * NISHITA_MIE_EXTINCTION * d.dust)) /
                                              omega);
                    _spectrum_to_xyz(spectrum, xyz);
                    for (int k = 0; k < 3; ++k) xyz_sum[k] += 0.5 * xyz[k];
                }
                float srgb[3];
                _xyz_to_srgb(xyz_sum, srgb);
                for (int k = 0; k < 3; ++k) rgb[k] = srgb[k] * intensity * 0.8;
                break;
            }
            case PROCEDURAL_SKY_MULTIPLE_SCATTERING: {
                const _Densities d = _densities(params);
                double xyz_sum[3] = {0, 0, 0};
                for (double e : {elevation - half, elevation + half}) {
                    C4 t = _ms_get_transmittance(std::sin(e), altitude_km / 100.0, d);
                    for (int c = 0; c < 4; ++c) t.v[c] *= MS_SUN[c] / omega;
                    double xyz[3];
                    _ms_to_xyz(t, xyz);
                    for (int k = 0; k < 3; ++k) xyz_sum[k] += 0.5 * xyz[k];
                }
                float srgb[3];
                _xyz_to_srgb(xyz_sum, srgb);
                for (int k = 0; k < 3; ++k) rgb[k] = srgb[k] * intensity * 0.8;
                break;
            }
            default: {
                const double c = std::fmax(std::sin(elevation), 0.02);
                const double zenith_deg = 90.0 - elevation * 180.0 / PI;
                const double air_mass = 1.0 / (c + 0.15 * std::pow(std::fmax(93.885 - zenith_deg, 0.1), -1.253));
                const double b = _clamp(params.turbidity, 1, 10) / 2.5;
                const double k[3] = {0.09, 0.18, 0.38};
                for (int i = 0; i < 3; ++i) rgb[i] = 12.0 * intensity * std::exp(-k[i] * b * air_mass) / omega;
                break;
            }
        }
    if (out_radiance) *out_radiance = packed_float3((float)rgb[0], (float)rgb[1], (float)rgb[2]);
    return packed_float3((float)(rgb[0] * omega), (float)(rgb[1] * omega), (float)(rgb[2] * omega));
}

}  // namespace renderer
