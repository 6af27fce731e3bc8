// Procedural skies: the published tables as converted, parameter lanes of a
// sky light, where the sun lands in the image, the halves below the horizon,
// the OpenEXR wrapping, smoothness across turbidity, table against direct
// evaluation, and the sun disk's radiance around sunset.
//
// Set LMK_SKY_PREVIEW_DIR to a directory to get a tone-mapped PNG of every
// model's bake there.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "image/exr_internal.h"
#include "image/png_writer.h"
#include "renderer/sky.h"
#include "renderer/sky_hosek_data.h"
#include "renderer/sky_nishita_data.h"
#include "renderer/sky_preetham_data.h"

namespace {

using namespace renderer;

constexpr double PI = 3.14159265358979323846;
constexpr int W = PROCEDURAL_SKY_WIDTH;
constexpr int H = PROCEDURAL_SKY_HEIGHT;
constexpr size_t IMAGE_BYTES = (size_t)W * H * 4 * sizeof(float);
constexpr size_t SKY_TABLE_BYTES = (size_t)W * H * 3 * sizeof(float);

const char* model_name(uint8_t m) {
    static const char* names[] = {"hosek_wilkie", "nishita", "multiple_scattering", "preetham"};
    return names[m];
}

// Refuses allocations of the listed sizes (or every size but `only`).
struct Refusing_Resource : std::pmr::memory_resource {
    std::set<size_t> refused;
    size_t only = 0;
    void* do_allocate(size_t bytes, size_t alignment) override {
        if (refused.count(bytes) || (only && bytes != only)) throw std::bad_alloc();
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, size_t bytes, size_t alignment) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// The kernels' latitude-longitude mapping in the light's frame.
void uv_to_direction(double u, double v, bool z_pole, double d[3]) {
    const double phi = (0.5 - u) * 2 * PI, theta = std::clamp(v, 0.0, 1.0) * PI;
    if (z_pole) {
        d[0] = std::sin(theta) * std::cos(phi), d[1] = std::sin(theta) * std::sin(phi), d[2] = std::cos(theta);
    } else {
        d[0] = std::sin(theta) * std::sin(phi), d[1] = std::cos(theta), d[2] = std::sin(theta) * std::cos(phi);
    }
}

// A sun at `elevation` above the horizon and azimuth `phi` of that mapping.
void set_sun(Procedural_Sky_Params* p, double elevation, double phi) {
    const double theta = PI / 2 - elevation;
    double d[3];
    uv_to_direction(0.5 - phi / (2 * PI), theta / PI, p->z_pole, d);
    for (int k = 0; k < 3; ++k) p->sun_direction[k] = (float)d[k];
}

Procedural_Sky_Params make_params(uint8_t model, bool z_pole, double elevation, double phi) {
    Procedural_Sky_Params p;
    p.model = model;
    p.z_pole = z_pole;
    p.sun_angular_diameter = 0.009512044f;
    p.sun_intensity = 1;
    p.turbidity = 2.5f;
    p.ground_albedo[0] = p.ground_albedo[1] = p.ground_albedo[2] = 0.3f;
    p.air_density = p.dust_density = p.ozone_density = 1;
    set_sun(&p, elevation, phi);
    return p;
}

const float* pixel(const std::pmr::vector<float>& px, int c, int r) { return px.data() + ((size_t)r * W + c) * 4; }
double luminance(const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

std::pmr::vector<float> bake(const Procedural_Sky_Params& p, std::pmr::memory_resource* alloc = nullptr) {
    Procedural_Sky_Pixels sky = synthesize_procedural_sky_rgba_f32(p, alloc, 3);
    EXPECT_TRUE(sky.ok);
    EXPECT_EQ(sky.pixels.size(), (size_t)W * H * 4);
    return std::move(sky.pixels);
}

double max_relative_difference(const std::pmr::vector<float>& a, const std::pmr::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]) / (std::fabs(a[i]) + std::fabs(b[i]) + 1e-6));
    return worst;
}

void write_preview(const std::pmr::vector<float>& px, const std::string& name) {
    const char* dir = std::getenv("LMK_SKY_PREVIEW_DIR");
    if (!dir) return;
    double mean = 0;
    for (int r = 0; r < H / 2; ++r)
        for (int c = 0; c < W; ++c) mean += luminance(pixel(px, c, r));
    mean /= (double)W * H / 2;
    const double exposure = 0.3 / std::max(mean, 1e-9);
    std::vector<uint8_t> rgba8((size_t)W * H * 4);
    for (size_t i = 0; i < (size_t)W * H; ++i) {
        for (int k = 0; k < 3; ++k) {
            double x = px[i * 4 + k] * exposure;
            x = x / (1 + x);
            x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            rgba8[i * 4 + k] = (uint8_t)std::lround(std::clamp(x, 0.0, 1.0) * 255);
        }
        rgba8[i * 4 + 3] = 255;
    }
    EXPECT_TRUE(image::write_png_rgba(std::string(dir) + "/" + name + ".png", W, H, rgba8));
}

// ---------------------------------------------------------------------------
// The converted tables.

TEST(SkyData, PublishedValuesAndStorageOrder) {
    // Values the model descriptions quote.
    EXPECT_NEAR(SKY_NISHITA_IRRADIANCE[0], 1.4575683, 1e-7);
    EXPECT_NEAR(SKY_NISHITA_QUADRATURE_NODES[0], 0.006811185, 1e-9);
    // Colour-matching values at 380 nm.
    EXPECT_DOUBLE_EQ(SKY_NISHITA_CMF_XYZ[0][0], 0.001368);
    EXPECT_DOUBLE_EQ(SKY_NISHITA_CMF_XYZ[0][2], 0.006450001);

    // The Rayleigh column is exactly lambda^-4: a mistyped digit would show.
    for (int i = 0; i < SKY_NISHITA_WAVELENGTHS; ++i) {
        const double lambda = 380.0 + 20.0 * i;
        EXPECT_NEAR(SKY_NISHITA_RAYLEIGH_COEFF[i] * std::pow(lambda, 4) / 1.1311487658e6, 1.0, 1e-9) << i;
    }
    // node = x / 25 and weight = w exp(x) / 25 of the 8-point Gauss-Laguerre
    // rule, whose weights w sum to 1 and which integrates x exactly (mean 1).
    double sum_w = 0, sum_wx = 0;
    for (int i = 0; i < 8; ++i) {
        const double x = 25 * SKY_NISHITA_QUADRATURE_NODES[i];
        const double w = 25 * SKY_NISHITA_QUADRATURE_WEIGHTS[i] * std::exp(-x);
        sum_w += w;
        sum_wx += w * x;
        if (i) EXPECT_GT(SKY_NISHITA_QUADRATURE_NODES[i], SKY_NISHITA_QUADRATURE_NODES[i - 1]);
    }
    EXPECT_NEAR(sum_w, 1.0, 1e-8);
    EXPECT_NEAR(sum_wx, 1.0, 1e-8);

    // Hosek-Wilkie: albedo-major, then turbidity, control point, coefficient.
    struct Entry {
        const double* table;
        size_t index;
        double value;
    };
    const Entry entries[] = {
        {SKY_HOSEK_XYZ_CONFIG[0], 0, -1.117001},                          // a0 t1 k0 A of X
        {SKY_HOSEK_XYZ_CONFIG[1], ((1 * 10 + 4) * 6 + 3) * 9 + 8, 0.3172623},  // a1 t5 k3 I of Y
        {SKY_HOSEK_XYZ_CONFIG[1], ((0 * 10 + 9) * 6 + 5) * 9 + 0, -1.014633},  // a0 t10 k5 A of Y
        {SKY_HOSEK_XYZ_CONFIG[1], 1079, 0.6118645},
        {SKY_HOSEK_XYZ_RADIANCE[2], (1 * 10 + 2) * 6 + 4, 32.36288},  // a1 t3 k4 of Z
        {SKY_HOSEK_XYZ_RADIANCE[2], 0, 1.168084},
        {SKY_HOSEK_XYZ_RADIANCE[2], 119, 31.10255},
    };
    for (const Entry& e : entries) EXPECT_DOUBLE_EQ(e.table[e.index], e.value) << e.index;

    // Preetham: luminance A = 0.1787 T - 1.4630 and the zenith-luminance constants.
    EXPECT_DOUBLE_EQ(SKY_PREETHAM_PEREZ_LUMINANCE[0][0], 0.1787);
    EXPECT_DOUBLE_EQ(SKY_PREETHAM_PEREZ_LUMINANCE[0][1], -1.4630);
    const double zl[4] = {4.0453, -4.9710, -0.2155, 2.4192};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(SKY_PREETHAM_ZENITH_LUMINANCE[i], zl[i]);
    EXPECT_DOUBLE_EQ(SKY_PREETHAM_ZENITH_CHROMA_X[1][2], -0.03202);
    EXPECT_DOUBLE_EQ(SKY_PREETHAM_ZENITH_CHROMA_Y[0][2], 0.00317);
}

// ---------------------------------------------------------------------------
// Parameters from the light's lanes.

TEST(SkyParams, DerivedFromLightLanes) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char* name;
        uint32_t flags;
        float c0w, c1w;
        float c2[4];
        float c3[4];
        float diameter;
        // expected
        uint8_t model, z_pole;
        float sun[3];
        float turbidity, diameter_out, intensity, albedo, altitude, air, dust, ozone;
    };
    const float d = 0.009512044f;
    const Case cases[] = {
        {"explicit, no model bit", 0x21, 0.5f, 100, {0, 0, 2, 3}, {4, 2, 0.25f, 0.75f}, 0.02f,
         PROCEDURAL_SKY_HOSEK_WILKIE, 1, {0, 0, 1}, 4, 0.02f, 3, 0.25f, 100, 2, 1, 0.5f},
        {"multiple scattering wins over Preetham", 0x38, 0.5f, 100, {0, 3, 0, 3}, {4, 2, 0.25f, 0.75f}, 0.02f,
         PROCEDURAL_SKY_MULTIPLE_SCATTERING, 0, {0, 1, 0}, 4, 0.02f, 3, 0.75f, 100, 2, 0.25f, 0.5f},
        {"Preetham", 0x31, 0, 0, {0, 0, 1, 1}, {2, 1, 1, 1}, 0, PROCEDURAL_SKY_PREETHAM, 1, {0, 0, 1}, 2, d, 1, 1,
         0, 1, 1, 0},
        {"Nishita, default mode", 0x4, 0, 0, {0, 1, 0, 0}, {0, 0, 0, 0}, 0, PROCEDURAL_SKY_NISHITA, 0, {0, 1, 0},
         2.5f, d, 1, 0.3f, 0, 1, 1, 1},
        {"turbidity 0.1", 0x20, 1, 1, {0, 1, 0, 1}, {0.1f, 1, 1, 1}, 0, PROCEDURAL_SKY_HOSEK_WILKIE, 0,
         {0, 1, 0}, 2.5f, d, 1, 1, 1, 1, 1, 1},
        {"turbidity 12", 0x0, 1, 1, {0, 1, 0, 1}, {12, 1, 1, 1}, 0, PROCEDURAL_SKY_HOSEK_WILKIE, 0, {0, 1, 0}, 10,
         d, 1, 1, 1, 1, 1, 1},
        {"default mode: zero lanes take defaults", 0x0, 0, 0, {0, 1, 0, 0}, {0, 0, 0, 0}, 0,
         PROCEDURAL_SKY_HOSEK_WILKIE, 0, {0, 1, 0}, 2.5f, d, 1, 0.3f, 0, 1, 1, 1},
        {"explicit mode: zero lanes stay zero", 0x20, 0, 0, {0, 1, 0, 0}, {0, 0, 0, 0}, 0,
         PROCEDURAL_SKY_HOSEK_WILKIE, 0, {0, 1, 0}, 2.5f, d, 0, 0, 0, 0, 1, 0},
        {"default mode caps", 0x8, 30, 5000, {0, 1, 0, 4}, {3, 30, 30, 30}, 0, PROCEDURAL_SKY_MULTIPLE_SCATTERING,
         0, {0, 1, 0}, 3, d, 4, 0.3f, 5000, 10, 10, 10},
        {"explicit mode clamps", 0x24, -1, -5, {0, 1, 0, -2}, {3, -1, 30, 7}, 0, PROCEDURAL_SKY_NISHITA, 0,
         {0, 1, 0}, 3, d, 0, 1, 0, 0, 10, 0},
        {"zero sun, y pole", 0x20, 0, 0, {0, 0, 0, 1}, {3, 1, 0.5f, 0}, 0, PROCEDURAL_SKY_HOSEK_WILKIE, 0,
         {0.4f, 0.8660254f, 0.3f}, 3, d, 1, 0.5f, 0, 1, 1, 0},
        {"zero sun, z pole", 0x21, 0, 0, {0, 0, 0, 1}, {3, 1, 0.5f, 0}, 0, PROCEDURAL_SKY_HOSEK_WILKIE, 1,
         {0.4f, 0.3f, 0.8660254f}, 3, d, 1, 0.5f, 0, 1, 1, 0},
        {"non-finite lanes, default mode", 0x4, nan, inf, {nan, 1, 0, inf}, {nan, inf, nan, 1}, nan,
         PROCEDURAL_SKY_NISHITA, 0, {0.4f, 0.8660254f, 0.3f}, 2.5f, d, 1, 0.3f, 0, 1, 1, 1},
        {"non-finite lanes, explicit mode", 0x35, inf, nan, {inf, 0, 1, nan}, {inf, nan, inf, nan}, inf,
         PROCEDURAL_SKY_PREETHAM, 1, {0.4f, 0.3f, 0.8660254f}, 2.5f, d, 0, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Infinite_Light light{};
        light.type = InfiniteLightType::Procedural_Sky;
        light.flags = c.flags;
        light.angular_diameter = c.diameter;
        light.transform = float4x4(1.0f);
        light.transform[0].w = c.c0w;
        light.transform[1].w = c.c1w;
        light.transform[2] = float4(c.c2[0], c.c2[1], c.c2[2], c.c2[3]);
        light.transform[3] = float4(c.c3[0], c.c3[1], c.c3[2], c.c3[3]);
        const Procedural_Sky_Params p = procedural_sky_params_from_infinite_light(light);
        EXPECT_EQ(p.model, c.model);
        EXPECT_EQ(p.z_pole, c.z_pole);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(p.sun_direction[k], c.sun[k]) << k;
        EXPECT_FLOAT_EQ(p.turbidity, c.turbidity);
        EXPECT_FLOAT_EQ(p.sun_angular_diameter, c.diameter_out);
        EXPECT_FLOAT_EQ(p.sun_intensity, c.intensity);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(p.ground_albedo[k], c.albedo);
        EXPECT_FLOAT_EQ(p.altitude, c.altitude);
        EXPECT_FLOAT_EQ(p.air_density, c.air);
        EXPECT_FLOAT_EQ(p.dust_density, c.dust);
        EXPECT_FLOAT_EQ(p.ozone_density, c.ozone);
        EXPECT_EQ(p._pad[0] | p._pad[1] | p._pad[2], 0);
    }
}

// ---------------------------------------------------------------------------
// The image.

struct Model_Pole {
    uint8_t model;
    bool z_pole;
};
const Model_Pole MODEL_POLES[] = {
    {PROCEDURAL_SKY_HOSEK_WILKIE, false}, {PROCEDURAL_SKY_HOSEK_WILKIE, true}, {PROCEDURAL_SKY_NISHITA, false},
    {PROCEDURAL_SKY_NISHITA, true},       {PROCEDURAL_SKY_MULTIPLE_SCATTERING, false},
    {PROCEDURAL_SKY_MULTIPLE_SCATTERING, true}, {PROCEDURAL_SKY_PREETHAM, false}, {PROCEDURAL_SKY_PREETHAM, true},
};

// The sun's glow lands on the sun's pixel, the sky is mirror-symmetric about
// the sun's azimuth, alpha is 1 and every value finite and non-negative.
TEST(SkyBake, SunPlacementSymmetryAndAlpha) {
    // Azimuth pi/4 puts the sun on the boundary between columns 191 and 192. A
    // high sun keeps the brightest point of the aureole on the sun: lower down,
    // the longer paths below it shift the atmosphere models' peak towards the
    // horizon by a few pixels.
    const double elevation = 1.2, phi = PI / 4;
    for (const Model_Pole& mp : MODEL_POLES) {
        SCOPED_TRACE(std::string(model_name(mp.model)) + (mp.z_pole ? " z pole" : " y pole"));
        const auto px = bake(make_params(mp.model, mp.z_pole, elevation, phi));
        if (mp.z_pole) write_preview(px, model_name(mp.model));

        double s[3];
        uv_to_direction(0.5 - phi / (2 * PI), (PI / 2 - elevation) / PI, mp.z_pole, s);
        int best_c = 0, best_r = 0;
        double best = -1;
        bool alpha_ok = true, values_ok = true;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                const float* p = pixel(px, c, r);
                alpha_ok &= p[3] == 1.0f;
                for (int k = 0; k < 3; ++k) values_ok &= std::isfinite(p[k]) && p[k] >= 0;
                double d[3];
                uv_to_direction((c + 0.5) / W, (r + 0.5) / H, mp.z_pole, d);
                const bool circumsolar = d[0] * s[0] + d[1] * s[1] + d[2] * s[2] > std::cos(0.15);
                if (circumsolar && luminance(p) > best) best = luminance(p), best_c = c, best_r = r;
            }
        EXPECT_TRUE(alpha_ok);
        EXPECT_TRUE(values_ok);

        double d[3];
        uv_to_direction((best_c + 0.5) / W, (best_r + 0.5) / H, mp.z_pole, d);
        const double angle = std::acos(std::clamp(d[0] * s[0] + d[1] * s[1] + d[2] * s[2], -1.0, 1.0));
        // One pixel's diagonal: pi/256 in theta, 2 pi/512 sin(theta) in phi.
        EXPECT_LT(angle, std::hypot(PI / H, 2 * PI / W)) << "brightest pixel " << best_c << ", " << best_r;

        double worst = 0;
        for (int r = 0; r < H; ++r)
            for (int j = 0; j < W / 2; ++j) {
                const float* a = pixel(px, (191 - j + W) % W, r);
                const float* b = pixel(px, (192 + j) % W, r);
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::fabs(a[k] - b[k]) / (std::fabs(a[k]) + std::fabs(b[k]) + 1e-6));
            }
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(SkyBake, BelowTheHorizon) {
    for (uint8_t model : {PROCEDURAL_SKY_HOSEK_WILKIE, PROCEDURAL_SKY_PREETHAM}) {
        SCOPED_TRACE(model_name(model));
        // Also with the sun below the horizon.
        for (double elevation : {0.3, -0.2}) {
            const auto px = bake(make_params(model, true, elevation, 1.0));
            bool same = true;
            for (int r = H / 2; r < H; ++r)
                same &= std::memcmp(pixel(px, 0, r), pixel(px, 0, H / 2), W * 4 * sizeof(float)) == 0;
            EXPECT_TRUE(same);
            EXPECT_GT(luminance(pixel(px, 10, H / 2)), 0);
        }
    }
    // The Hosek-Wilkie sky of a sun below the horizon is that of a sun on it.
    {
        auto on = make_params(PROCEDURAL_SKY_HOSEK_WILKIE, true, 0.0, 1.0);
        on.sun_direction[2] = 0;  // exactly on the horizon
        EXPECT_LT(max_relative_difference(bake(make_params(PROCEDURAL_SKY_HOSEK_WILKIE, true, -0.2, 1.0)), bake(on)),
                  1e-5);
    }
    // Nishita: the horizon fades out below it, on the table road and on the
    // direct one.
    Refusing_Resource image_only;
    image_only.only = IMAGE_BYTES;
    std::pmr::memory_resource* roads[] = {nullptr, &image_only};
    for (std::pmr::memory_resource* alloc : roads) {
        SCOPED_TRACE(alloc ? "nishita, direct" : "nishita, tables");
        const auto px = bake(make_params(PROCEDURAL_SKY_NISHITA, false, 0.3, 1.0), alloc);
        for (int c = 0; c < W; c += 17) {
            const double above = luminance(pixel(px, c, H / 2 - 1)), below = luminance(pixel(px, c, H / 2));
            EXPECT_GT(below, 0.7 * above) << c;
            EXPECT_LE(below, 1.05 * above) << c;
            for (int r = H / 2 + 1; r < H; ++r) {
                const double elevation = PI / 2 - (r + 0.5) / H * PI;
                const double here = luminance(pixel(px, c, r));
                EXPECT_LE(here, luminance(pixel(px, c, r - 1)) + 1e-7) << c << ", " << r;
                // The fade ends at a depression whose sine is 0.4.
                if (std::sin(-elevation) > 0.42) EXPECT_EQ(here, 0) << c << ", " << r;
            }
        }
    }
}

TEST(SkyBake, ExrIsUncompressedAndReadsBack) {
    const Procedural_Sky_Params p = make_params(PROCEDURAL_SKY_NISHITA, true, 0.4, 2.0);
    const auto px = bake(p);
    Procedural_Sky_Exr exr = synthesize_procedural_sky_exr_bytes(p, nullptr, 2);
    ASSERT_TRUE(exr.ok);
    image::Exr_Metadata meta;
    ASSERT_TRUE(image::_parse_exr_metadata(exr.bytes.data, (int64_t)exr.bytes.size, &meta));
    EXPECT_EQ(meta.compression, 0);

    std::vector<float> back((size_t)W * H * 4);
    image::Image img = {};
    img.pixels = (uint8_t*)back.data();
    img.caller_buffer = true;
    img.caller_capacity = (int64_t)(back.size() * sizeof(float));
    const bool decoded = image::_decode_exr_from_memory_into(exr.bytes.data, (int64_t)exr.bytes.size, &img, true, nullptr);
    if (!decoded) image::byte_buffer_free(&exr.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(img.width, W);
    EXPECT_EQ(img.height, H);
    EXPECT_EQ(img.pixel_type, image::Image_Pixel_Type::F32);
    EXPECT_EQ(std::memcmp(back.data(), px.data(), back.size() * sizeof(float)), 0);
    image::byte_buffer_free(&exr.bytes);
}

TEST(SkyBake, RefusedMemoryFailsCleanly) {
    Refusing_Resource refuse_image;
    refuse_image.refused.insert(IMAGE_BYTES);
    Procedural_Sky_Pixels sky = synthesize_procedural_sky_rgba_f32(make_params(0, false, 0.5, 0), &refuse_image, 2);
    EXPECT_FALSE(sky.ok);
    EXPECT_TRUE(sky.pixels.empty());

    Refusing_Resource refuse_all;
    refuse_all.only = 1;
    Procedural_Sky_Exr exr = synthesize_procedural_sky_exr_bytes(make_params(0, false, 0.5, 0), &refuse_all, 2);
    EXPECT_FALSE(exr.ok);
    EXPECT_EQ(exr.bytes.data, nullptr);
}

// A record filled by hand with broken values still bakes a finite sky and sun.
TEST(SkyBake, NonFiniteParamsStayFinite) {
    const float nan = std::nanf("");
    for (uint8_t model : {PROCEDURAL_SKY_HOSEK_WILKIE, PROCEDURAL_SKY_NISHITA, PROCEDURAL_SKY_MULTIPLE_SCATTERING,
                          PROCEDURAL_SKY_PREETHAM}) {
        SCOPED_TRACE(model_name(model));
        Procedural_Sky_Params p;
        p.model = model;
        p.sun_direction[0] = nan;
        p.sun_angular_diameter = p.sun_intensity = p.turbidity = p.altitude = nan;
        p.air_density = p.dust_density = p.ozone_density = nan;
        p.ground_albedo[0] = p.ground_albedo[1] = p.ground_albedo[2] = nan;
        const auto px = bake(p);
        bool finite = true;
        for (float v : px) finite &= std::isfinite(v);
        EXPECT_TRUE(finite);
        packed_float3 radiance;
        const packed_float3 irradiance = eval_procedural_sky_sun_radiance(p, &radiance);
        EXPECT_TRUE(std::isfinite(radiance.x + radiance.y + radiance.z + irradiance.x + irradiance.y + irradiance.z));
    }
}

// ---------------------------------------------------------------------------
// No seams, plausible colour, tables against direct evaluation.

TEST(SkyBake, SmoothAcrossIntegerTurbidity) {
    // A step across an integer turbidity changes the sky no more than the same
    // step half-way to the integers on either side.
    for (uint8_t model : {PROCEDURAL_SKY_HOSEK_WILKIE, PROCEDURAL_SKY_PREETHAM}) {
        SCOPED_TRACE(model_name(model));
        auto p = make_params(model, false, 0.5, 0.3);
        auto step = [&](float t) {
            p.turbidity = t - 1e-3f;
            const auto below = bake(p);
            p.turbidity = t + 1e-3f;
            return max_relative_difference(below, bake(p));
        };
        for (float t : {2.0f, 3.0f, 9.0f}) {
            const double across = step(t), between = std::max(step(t - 0.5f), step(t + 0.5f));
            EXPECT_LT(across, 2 * between + 1e-5) << t;
            EXPECT_GT(between, 1e-5) << t;  // turbidity does matter
        }
    }
}

double blueness(const float* p) { return p[2] / (p[0] + p[1] + p[2] + 1e-12); }

TEST(SkyBake, HighSunZenithBluerThanHorizon) {
    for (uint8_t model : {PROCEDURAL_SKY_NISHITA, PROCEDURAL_SKY_MULTIPLE_SCATTERING}) {
        SCOPED_TRACE(model_name(model));
        const auto px = bake(make_params(model, true, 1.2, 0.0));
        // Column 0 faces away from the sun (azimuth pi).
        EXPECT_GT(blueness(pixel(px, 0, 0)), blueness(pixel(px, 0, H / 2 - 1)));
        EXPECT_GT(pixel(px, 0, 0)[2], pixel(px, 0, 0)[0]);
    }
}

// Mean relative difference over the pixels of rows 0..rows-1 with some light,
// and the share of them that differ by more than 10 %.
void compare_roads(const std::pmr::vector<float>& table, const std::pmr::vector<float>& direct, int rows,
                   double mean_limit) {
    double sum = 0;
    size_t n = 0, far = 0;
    for (size_t i = 0; i < (size_t)W * rows; ++i) {
        const double a = luminance(&table[i * 4]), b = luminance(&direct[i * 4]);
        if (b < 1e-4) continue;
        const double rel = std::fabs(a - b) / b;
        sum += rel;
        far += rel > 0.1;
        ++n;
    }
    ASSERT_GT(n, (size_t)W * rows / 3);
    EXPECT_LT(sum / n, mean_limit);
    EXPECT_LT((double)far / n, 0.01);
}

TEST(SkyBake, TablesAgreeWithDirectEvaluation) {
    {
        SCOPED_TRACE("nishita");
        const auto p = make_params(PROCEDURAL_SKY_NISHITA, false, 0.35, 1.0);
        Refusing_Resource image_only;
        image_only.only = IMAGE_BYTES;
        // Above the horizon; below it the table's faded rows are read half a
        // texel deeper than the direct road fades, and the two differ by up to
        // a sixth in the fade band.
        compare_roads(bake(p), bake(p, &image_only), H / 2, 0.015);
    }
    {
        // The fully direct road costs about 100 times the table road; the sky
        // table is the one the pixels are read from.
        SCOPED_TRACE("multiple scattering");
        const auto p = make_params(PROCEDURAL_SKY_MULTIPLE_SCATTERING, true, 0.35, 1.0);
        Refusing_Resource no_sky_table;
        no_sky_table.refused.insert(SKY_TABLE_BYTES);
        compare_roads(bake(p), bake(p, &no_sky_table), H, 0.001);
    }
}

// ---------------------------------------------------------------------------
// Sun disk.

TEST(SkySun, SetsBelowTheDipAndIrradianceIsRadianceTimesSolidAngle) {
    for (uint8_t model : {PROCEDURAL_SKY_HOSEK_WILKIE, PROCEDURAL_SKY_NISHITA, PROCEDURAL_SKY_MULTIPLE_SCATTERING,
                          PROCEDURAL_SKY_PREETHAM}) {
        SCOPED_TRACE(model_name(model));
        auto p = make_params(model, false, 0.5, 0.0);
        p.altitude = 1000;
        p.sun_intensity = 2;
        const double half = p.sun_angular_diameter / 2.0;
        const double omega = 2 * PI * (1 - std::cos(half));
        // The Nishita sun sets at the geometric horizon, the others at the
        // horizon's dip for the observer's altitude.
        const double dip = model == PROCEDURAL_SKY_NISHITA ? 0 : PI / 2 - std::asin(6371.0 / 6372.0);

        for (double elevation : {0.5, 0.05, -dip - half + 2e-3}) {
            set_sun(&p, elevation, 0.7);
            packed_float3 radiance;
            const packed_float3 irradiance = eval_procedural_sky_sun_radiance(p, &radiance);
            EXPECT_GT(radiance.x + radiance.y + radiance.z, 0) << elevation;
            EXPECT_NEAR(irradiance.x, radiance.x * omega, 1e-6 * radiance.x * omega);
            EXPECT_NEAR(irradiance.z, radiance.z * omega, 1e-6 * radiance.z * omega);
        }
        for (double elevation : {-dip - half - 1e-4, -1.0}) {
            set_sun(&p, elevation, 0.7);
            packed_float3 radiance(1, 1, 1);
            const packed_float3 irradiance = eval_procedural_sky_sun_radiance(p, &radiance);
            EXPECT_EQ(radiance.x + radiance.y + radiance.z, 0) << elevation;
            EXPECT_EQ(irradiance.x + irradiance.y + irradiance.z, 0) << elevation;
        }
        // A high sun is whiter than a low one, and intensity scales linearly.
        set_sun(&p, 1.0, 0.0);
        packed_float3 high;
        eval_procedural_sky_sun_radiance(p, &high);
        set_sun(&p, 0.05, 0.0);
        packed_float3 low;
        eval_procedural_sky_sun_radiance(p, &low);
        EXPECT_GT(high.z / high.x, low.z / low.x);
        p.sun_intensity = 4;
        packed_float3 low2;
        eval_procedural_sky_sun_radiance(p, &low2);
        EXPECT_NEAR(low2.x, 2 * low.x, 1e-5 * low.x);
    }
}

}  // namespace
