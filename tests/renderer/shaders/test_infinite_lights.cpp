// Infinite lights compiled as host C++: the latitude-longitude mapping, the
// distribution search, suns, ambient and environment evaluation, portals, and
// the sampled directions of an environment image against their density.
#include "light_test_support.h"

#include <fstream>
#include <iterator>
#include <memory_resource>

#include "image/exr_internal.h"
#include "renderer/env_cdf.h"
#include "support/corpus.h"

namespace {

using light_test::Bound_Texture;
using light_test::Estimate;
using light_test::random_sampler;

// Builds the axis-angle (Rodrigues) matrix by columns: x, y and z are the images of the three unit
// axes. Positive angles turn counter-clockwise about the axis. For the axis (0, 1, 0) and 90
// degrees, c = 0, s = 1 and t = 1, so z becomes (1, 0, 0) and x becomes (0, 0, -1).
float4x4 rotation(float3 axis, float angle) {
    axis = normalize(axis);
    float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
    float3 x = float3(t * axis.x * axis.x + c, t * axis.x * axis.y + s * axis.z, t * axis.x * axis.z - s * axis.y);
    float3 y = float3(t * axis.x * axis.y - s * axis.z, t * axis.y * axis.y + c, t * axis.y * axis.z + s * axis.x);
    float3 z = float3(t * axis.x * axis.z + s * axis.y, t * axis.y * axis.z - s * axis.x, t * axis.z * axis.z + c);
    return light_test::frame(x, y, z, float3(0.0f));
}

// Swaps rows and columns. This is the inverse only for an orthonormal matrix without translation,
// which is what rotation() and the sun frames supply.
float4x4 transposed(const float4x4& m) {
    float4x4 r(1.0f);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) r[c][k] = m[k][c];
    return r;
}

// Gives a white light of intensity 1 without texture, portal or distribution, which the tests then
// adjust. to_world must be a pure rotation, because world_to_light is its transpose rather than a
// general inverse.
Infinite_Light make_infinite(InfiniteLightType type, float4x4 to_world = float4x4(1.0f)) {
    Infinite_Light light;
    // Zeroing comes first so that flags, width, height, the angular diameter and the
    // distribution's address start at 0; a test sets only those it needs.
    std::memset(&light, 0, sizeof(light));
    light.type = type;
    // Index 0 would be a valid table entry after the memset, so "no texture" has to be written as
    // -1.
    light.texture_index = -1;
    light.transform = to_world;
    light.world_to_light = transposed(to_world);
    light.color = packed_float3(1.0f, 1.0f, 1.0f);
    light.intensity = 1.0f;
    return light;
}

// Drops the w component, so column(m, 2) is the world direction of the light's own +z.
float3 column(const float4x4& m, int c) { return float3(m[c].x, m[c].y, m[c].z); }

// Compares by distance, not per channel. A NaN in either vector makes the comparison false, so
// such a result fails the check.
bool close3(float3 a, float3 b, float eps) { return length(a - b) <= eps; }

// Maps (u, v) to a direction and back for both pole conventions, each with the light unrotated and
// tilted. The tilt catches a mix-up of transform and world_to_light, which an identity matrix
// would hide.
TEST(InfiniteLightMapping, UvAndDirectionRoundTripAtEveryLatitudeAndBothPoles) {
    const float4x4 tilted = rotation(float3(0.3f, 1.0f, -0.4f), 0.9f);
    struct Row {
        const char* name;
        uint flags;
        float4x4 to_world;
    } rows[] = {
        {"pole y", 0u, float4x4(1.0f)},
        {"pole z", 1u, float4x4(1.0f)},
        {"pole y, rotated", 0u, tilted},
        {"pole z, rotated", 1u, tilted},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Infinite_Light light = make_infinite(InfiniteLightType::Environment_Map, r.to_world);
        light.flags = r.flags;
        // Flag 1 puts the pole on the light's z axis (column 2), otherwise it is y (column 1). The
        // column is taken from the world transform, so the expected pole tilts with the light.
        const float3 pole = column(r.to_world, r.flags ? 2 : 1);
        // Only v is compared on the way back: at a pole all values of u give the same direction,
        // so u cannot be recovered.
        for (float v : {0.0f, 1.0f}) {
            // Both poles: the pole axis (negated at v = 1), and back to the pole row.
            float sin_theta = 1.0f;
            float3 d = infinite_light_uv_to_direction(light, float2(0.37f, v), sin_theta);
            EXPECT_TRUE(close3(d, v == 0.0f ? pole : -pole, 1e-5f));
            EXPECT_NEAR(sin_theta, 0.0f, 1e-6f);
            EXPECT_NEAR(direction_to_infinite_light_uv(light, d).y, v, 1e-3f);
        }
        // Rows 1/16 to 15/16 leave out the poles, and the half-step in u (0.5/24 to 23.5/24) stays
        // clear of the seam where 0 and 1 are the same direction. Both coordinates can therefore
        // be compared without wrapping.
        for (int i = 1; i < 16; ++i) {
            for (int j = 0; j < 24; ++j) {
                float2 uv = float2((j + 0.5f) / 24.0f, i / 16.0f);
                float sin_theta = 0;
                float3 d = infinite_light_uv_to_direction(light, uv, sin_theta);
                EXPECT_NEAR(length(d), 1.0f, 1e-5f);
                // v runs linearly from pole to pole, so theta = pi v. The returned sine is the
                // factor that turns a density over the image into one over solid angle.
                EXPECT_NEAR(sin_theta, std::sin(uv.y * M_PI_F), 1e-5f);
                float2 back = direction_to_infinite_light_uv(light, d);
                EXPECT_NEAR(back.x, uv.x, 2e-5f) << i << " " << j;
                EXPECT_NEAR(back.y, uv.y, 2e-5f) << i << " " << j;
            }
        }
    }
}

// The orientation other parts of the program bake images in: with pole y the
// image centre looks along the light's +z and u = 1/4 along +x; with pole z
// the centre looks along +x.
TEST(InfiniteLightMapping, ImageOrientation) {
    // The table's directions follow from theta = pi v. For example, v = 0.25 is 45 degrees from
    // the y pole, which gives y = cos 45 = sqrt(0.5) and leaves the same length along +z.
    const float4x4 turned = rotation(float3(0.0f, 1.0f, 0.0f), 0.5f * M_PI_F);  // light +z is world +x
    struct Row {
        uint flags;
        float4x4 to_world;
        float2 uv;
        float3 expected;
    } rows[] = {
        {0u, float4x4(1.0f), float2(0.5f, 0.5f), float3(0, 0, 1)},
        {0u, float4x4(1.0f), float2(0.25f, 0.5f), float3(1, 0, 0)},
        {0u, float4x4(1.0f), float2(0.75f, 0.5f), float3(-1, 0, 0)},
        {0u, float4x4(1.0f), float2(0.5f, 0.25f), float3(0, std::sqrt(0.5f), std::sqrt(0.5f))},
        {1u, float4x4(1.0f), float2(0.5f, 0.5f), float3(1, 0, 0)},
        {1u, float4x4(1.0f), float2(0.25f, 0.5f), float3(0, 1, 0)},
        {0u, turned, float2(0.5f, 0.5f), float3(1, 0, 0)},
    };
    for (const Row& r : rows) {
        Infinite_Light light = make_infinite(InfiniteLightType::Environment_Map, r.to_world);
        light.flags = r.flags;
        float sin_theta;
        float3 d = infinite_light_uv_to_direction(light, r.uv, sin_theta);
        EXPECT_TRUE(close3(d, r.expected, 1e-5f)) << r.flags << " " << r.uv.x << "," << r.uv.y << " -> " << d.x << " "
                                                  << d.y << " " << d.z;
    }
}

// The search returns the last of the first count entries that is not above u. At u = 0.25 the
// entries 1 and 2 are equal and the answer is 2, so the empty bin between them is never picked.
// NaN and a count of 0 give index 0, and the result stays below count when there are entries.
TEST(InfiniteLightMapping, CdfUpperBound) {
    const float cdf[] = {0.0f, 0.25f, 0.25f, 0.75f, 1.0f};
    struct Row {
        uint count;
        float u;
        uint expected;
    } rows[] = {
        {4, 0.0f, 0}, {4, 0.1f, 0}, {4, 0.25f, 2}, {4, 0.3f, 2}, {4, 0.75f, 3},
        {4, 0.99f, 3}, {5, 1.0f, 4}, {4, NAN, 0},  {0, 0.5f, 0}, {1, 0.9f, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(cdf_upper_bound_gpu(cdf, r.count, r.u), r.expected) << r.count << " " << r.u;
}

// ---------------------------------------------------------------------------
// Suns.

Infinite_Light make_sun(float diameter, float intensity, float3 towards) {
    // The light's +z column points towards the sun. The other two axes are only required to
    // complete an orthonormal basis, since the disk is round, and the transpose in make_infinite
    // relies on that.
    float3 z = normalize(towards), x, y;
    build_orthonormal_basis(z, x, y);
    Infinite_Light sun = make_infinite(InfiniteLightType::Distant_Sun, light_test::frame(x, y, z, float3(0.0f)));
    sun.angular_diameter = diameter;
    sun.intensity = intensity;
    // The unequal channels let a test see whether the colour is applied: blue must come out at 0.8
    // times red.
    sun.color = packed_float3(1.0f, 0.9f, 0.8f);
    return sun;
}

// Checks sampling and evaluation of one sun side by side. A delta sun can be sampled but a given
// direction never hits it, a sun with a disk can be both sampled and hit, and one without positive
// intensity does neither.
TEST(InfiniteLightSun, DeltaDiskAndSwitchedOffSuns) {
    const float3 towards = normalize(float3(0.2f, 0.3f, 1.0f));
    const float disk = 0.53f * M_PI_F / 180.0f;
    // Solid angle of a cone with half-angle 0.265 degrees, about 6.7e-5 sr. It is computed in
    // double because 1 - cos is only about 1.07e-5, where float steps near 1 would cost around
    // half a percent.
    const float omega = float(2.0 * M_PI * (1.0 - std::cos(0.5 * double(disk))));
    // For a delta sun the sample's radiance is the intensity itself. With a disk it is intensity /
    // omega, about 29,800 for intensity 2, so that radiance times solid angle gives back the
    // intensity.
    struct Row {
        const char* name;
        float diameter, intensity;
        bool sampled, delta;
        float li_red;            // radiance of a sample
        bool hit_along_axis;     // evaluation straight at the sun
    } rows[] = {
        {"delta sun", 0.0f, 2.0f, true, true, 2.0f, false},
        {"0.53 degree sun", disk, 2.0f, true, false, 2.0f / omega, true},
        {"sun with intensity 0 is off", disk, 0.0f, false, false, 0.0f, false},
        {"sun with negative intensity is off", 0.0f, -1.0f, false, false, 0.0f, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Infinite_Light sun = make_sun(r.diameter, r.intensity, towards);
        std::mt19937 rng(1);
        Sampler sampler = random_sampler(rng);
        LightSample s;
        ASSERT_EQ(sample_distant_sun_light(sun, sampler, s), r.sampled);
        float3 Le;
        float density;
        // Runs for the switched-off suns too, before the early exit, because a sun that is off
        // must also be invisible to a path leaving the scene.
        EXPECT_EQ(evaluate_infinite_light_direction(sun, towards, 0, nullptr, Le, density, nullptr, 0, float3(0.0f),
                                                    false),
                  r.hit_along_axis);
        if (!r.sampled) continue;
        EXPECT_EQ(s.is_delta, r.delta);
        // 1e20 is the distance given to a light at infinity, so a shadow ray is not cut short by
        // the scene's size.
        EXPECT_EQ(s.distance, 1e20f);
        EXPECT_NEAR(s.Li.x, r.li_red, 1e-3f * r.li_red);
        EXPECT_NEAR(s.Li.z, 0.8f * r.li_red, 1e-3f * r.li_red);
        // Leaves before the density and Le checks: a delta sun reported no hit above, so Le
        // carries no result for it.
        if (r.delta) {
            EXPECT_TRUE(close3(s.L, towards, 1e-6f));
            continue;
        }
        // Directions are uniform over the disk, so the density is one over its solid angle.
        EXPECT_NEAR(s.pdf, 1.0f / omega, 1e-3f / omega);
        EXPECT_NEAR(Le.x, r.li_red, 1e-3f * r.li_red);
        // Just outside the disk: nothing.
        float3 b1, b2;
        build_orthonormal_basis(towards, b1, b2);
        // The disk's radius is 0.5 of its diameter, so an angle of 0.51 diameters lies just beyond
        // the rim. The tangent converts that angle into an offset perpendicular to the unit
        // vector.
        float3 outside = normalize(towards + b1 * std::tan(0.51f * disk));
        EXPECT_FALSE(evaluate_infinite_light_direction(sun, outside, 0, nullptr, Le, density, nullptr, 0, float3(0.0f),
                                                       false));
    }
}

// Irradiance from a 0.53 degree sun on a surface tilted 30 degrees away from
// it: next-event samples and the radiance a path finds when it leaves the
// scene (integrated over a fine grid of directions around the sun) agree with
// each other and with I cos 30.
TEST(InfiniteLightSun, SmallSunGivesTheSameLightByNextEventAndByTheMissPath) {
    const float disk = 0.53f * M_PI_F / 180.0f;
    const float3 towards = float3(0.0f, 0.0f, 1.0f);
    Infinite_Light sun = make_sun(disk, 3.0f, towards);
    sun.color = packed_float3(1.0f, 1.0f, 1.0f);
    const float3 n = float3(std::sin(M_PI_F / 6.0f), 0.0f, std::cos(M_PI_F / 6.0f));
    const double expected = 3.0 * std::cos(M_PI / 6.0);

    std::mt19937 rng(6);
    Estimate nee;
    for (int k = 0; k < 20000; ++k) {
        Sampler sampler = random_sampler(rng);
        LightSample s;
        // The sun is the only light passed in, so choosing a light adds no factor to s.pdf. That
        // is why the pdf can be compared below with the density of the sun alone.
        ASSERT_TRUE(sample_scene_light(nullptr, 0, &sun, 1, nullptr, 0, nullptr, 0, 0, nullptr, float3(0.0f), n, false,
                                       sampler, s));
        // The usual estimator: radiance times cosine over density. Li / pdf is the intensity for
        // each sample, so only the small change of the cosine adds noise and a tolerance of 0.1
        // percent is enough.
        nee.add(double(s.Li.x) * dot(n, s.L) / s.pdf);
        // The miss path sees the same radiance and density along the sample.
        float3 Le;
        float density;
        ASSERT_TRUE(evaluate_infinite_light_direction(sun, s.L, 0, nullptr, Le, density, nullptr, 0, float3(0.0f),
                                                      false));
        EXPECT_NEAR(Le.x, s.Li.x, 1e-4f * s.Li.x);
        EXPECT_NEAR(density, s.pdf, 1e-4f * s.pdf);
    }
    EXPECT_NEAR(nee.mean(), expected, 1e-3 * expected);

    // Midpoint quadrature over a square of directions around the sun.
    const int G = 600;
    // The square reaches 0.6 diameters from the centre, past the rim at 0.5, so the whole disk is
    // inside. The step is 1.2 / 600 = 1/500 of the diameter, or 500 cells across the disk.
    const double half = 0.6 * disk, step = 2.0 * half / G;
    double miss = 0.0;
    for (int i = 0; i < G; ++i)
        for (int j = 0; j < G; ++j) {
            // a and b are offsets on the plane z = 1, taken at the cell's midpoint; dividing by
            // len puts the direction on the unit sphere.
            double a = -half + (i + 0.5) * step, b = -half + (j + 0.5) * step;
            double len = std::sqrt(1.0 + a * a + b * b);
            float3 d = float3(float(a / len), float(b / len), float(1.0 / len));
            float3 Le;
            float density;
            // Directions outside the disk add nothing. A cell on the rim counts wholly or not at
            // all, one reason for the wider tolerance of this estimate.
            if (!evaluate_infinite_light_direction(sun, d, 0, nullptr, Le, density, nullptr, 0, float3(0.0f), false))
                continue;
            // A flat cell at distance len is seen at an angle with cosine 1 / len and shrinks with
            // 1 / len squared, hence the cube.
            double dw = step * step / (len * len * len);  // solid angle of the grid cell
            miss += double(Le.x) * dot(n, d) * dw;
        }
    EXPECT_NEAR(miss, expected, 5e-3 * expected);
}

// ---------------------------------------------------------------------------
// Ambient, environment maps, skies and portals.

Light_Portal make_portal(float3 center, float w, float h, float3 right, float3 up) {
    Light_Portal portal;
    std::memset(&portal, 0, sizeof(portal));
    portal.center = packed_float3(center.x, center.y, center.z);
    portal.width = w;
    portal.height = h;
    portal.right = packed_float3(right.x, right.y, right.z);
    portal.up = packed_float3(up.x, up.y, up.z);
    // The normal follows from right x up, so the order of the two axes decides which way the
    // portal faces: (1, 0, 0) and (0, 0, 1) give (0, -1, 0). The axes must not be parallel or
    // there is nothing to normalise.
    float3 nrm = normalize(cross(right, up));
    portal.normal = packed_float3(nrm.x, nrm.y, nrm.z);
    return portal;
}

TEST(InfiniteLightEnvironment, RadianceAndDensityWithoutADistribution) {
    // Runs lights without a distribution through evaluation and sampling and requires the two to
    // agree. It covers the ways a texture lookup can fall through to the plain colour.
    Bound_Texture tex(1, 1, {0.5f, 0.25f, 2.0f, 1.0f}, 3, 1);
    // The rows use texture index 1, so the second entry of each table is the one that counts:
    // 0xFFFFFFFF for an unbound slot here, and a slot number beyond the heap in the next table.
    // Both vectors must live as long as the addresses taken from them.
    std::vector<uint> unbound_table = {0xFFFFFFFFu, 0xFFFFFFFFu};
    std::vector<uint> past_heap_table = {0u, 250000u};
    const uint64_t bound = tex.table_addr(), unbound = reinterpret_cast<uint64_t>(unbound_table.data()),
                   past_heap = reinterpret_cast<uint64_t>(past_heap_table.data());
    // Without a distribution the density is uniform: over the hemisphere, 1 / (2 pi), at an opaque
    // vertex, and over the whole sphere, 1 / (4 pi), where light may also arrive from behind.
    const float inv2pi = 0.5f * M_1_PI_F, inv4pi = 0.25f * M_1_PI_F;
    struct Row {
        const char* name;
        InfiniteLightType type;
        int texture_index;
        uint64_t table;
        float intensity;
        bool allow_backface;
        bool ok;
        float3 le;
        float density;
    } rows[] = {
        {"ambient, opaque vertex", InfiniteLightType::Solid_Ambient, -1, 0, 2.0f, false, true, float3(2.0f), inv2pi},
        {"ambient, transmissive vertex", InfiniteLightType::Solid_Ambient, -1, 0, 2.0f, true, true, float3(2.0f),
         inv4pi},
        {"ambient that is off", InfiniteLightType::Solid_Ambient, -1, 0, 0.0f, false, false, float3(0.0f), 0.0f},
        {"bound environment", InfiniteLightType::Environment_Map, 1, bound, 1.0f, false, true,
         float3(0.5f, 0.25f, 2.0f), inv2pi},
        // An image that could not be loaded leaves the light's plain colour.
        {"environment, unbound slot keeps its colour", InfiniteLightType::Environment_Map, 1, unbound, 1.0f, false,
         true, float3(1.0f), inv2pi},
        {"environment, slot past the heap keeps its colour", InfiniteLightType::Environment_Map, 1, past_heap, 1.0f,
         true, true, float3(1.0f), inv4pi},
        {"environment without texture", InfiniteLightType::Environment_Map, -1, bound, 1.0f, false, true,
         float3(1.0f), inv2pi},
        {"environment without table", InfiniteLightType::Environment_Map, 1, 0, 1.0f, false, true, float3(1.0f),
         inv2pi},
        {"sky, unbound slot keeps its colour", InfiniteLightType::Procedural_Sky, 1, unbound, 1.0f, false, true,
         float3(1.0f), inv2pi},
        {"shader sky, bound", InfiniteLightType::Shader_Node_Sky, 1, bound, 1.0f, false, true,
         float3(0.5f, 0.25f, 2.0f), inv2pi},
        {"unknown kind", InfiniteLightType(9), -1, 0, 1.0f, false, false, float3(0.0f), 0.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Infinite_Light light = make_infinite(r.type);
        light.texture_index = r.texture_index;
        light.intensity = r.intensity;
        // Values that no row expects, so a call that returns false without writing its outputs is
        // noticed: those rows require 0 for both.
        float3 Le = float3(-1.0f);
        float density = -1.0f;
        // Evaluation receives no surface normal. The direction here points below the +z normal
        // used for sampling further down, and an opaque vertex still gets the uniform hemisphere
        // density.
        bool ok = evaluate_infinite_light_direction(light, normalize(float3(0.3f, 0.8f, -0.2f)), r.table,
                                                    tex.heap_handle(), Le, density, nullptr, 0, float3(0.0f),
                                                    r.allow_backface);
        ASSERT_EQ(ok, r.ok);
        EXPECT_TRUE(close3(Le, r.le, 1e-5f)) << Le.x << " " << Le.y << " " << Le.z;
        EXPECT_NEAR(density, r.density, 1e-7f);
        // Sampling gives the same radiance, and fails where nothing would
        // arrive.
        std::mt19937 rng(3);
        Sampler sampler = random_sampler(rng);
        LightSample s;
        bool sampled = sample_environment_infinite_light(light, float3(0.0f), float3(0, 0, 1), r.table,
                                                         tex.heap_handle(), nullptr, 0, sampler, s, r.allow_backface);
        EXPECT_EQ(sampled, r.ok && length(r.le) > 0.0f);
        if (sampled) {
            EXPECT_TRUE(close3(s.Li, r.le, 1e-5f));
            EXPECT_NEAR(s.pdf, r.density, 1e-7f);
            // With the normal along +z, an opaque vertex may only be given directions above the
            // surface.
            if (!r.allow_backface) EXPECT_GT(s.L.z, 0.0f);
        }
    }
}

TEST(InfiniteLightPortals, PortalDensity) {
    const float3 p = float3(0.0f);
    std::vector<Light_Portal> portals = {
        make_portal(float3(0, 2, 0), 1.0f, 1.0f, float3(1, 0, 0), float3(0, 0, 1)),
        make_portal(float3(5, 5, 5), 0.0f, 0.0f, float3(1, 0, 0), float3(0, 0, 1)),  // counts with area 1e-4
    };
    const float3 through = normalize(float3(0.1f, 1.0f, 0.2f));
    // Distance along the ray to the plane y = 2. The ray meets it at (0.2, 2, 0.4), inside the
    // unit portal's half-size of 0.5; with t squared = 4.2 and cosine 0.976 the density is about
    // 4.30.
    float t = 2.0f / through.y;
    EXPECT_NEAR(eval_light_portals_solid_angle_pdf(portals.data(), 2, p, through),
                t * t / ((1.0f + 1e-4f) * through.y), 1e-5f);
    EXPECT_EQ(eval_light_portals_solid_angle_pdf(portals.data(), 2, p, -through), 0.0f);  // behind
    EXPECT_EQ(eval_light_portals_solid_angle_pdf(portals.data(), 2, p, float3(1, 0, 0)), 0.0f);  // parallel
    EXPECT_EQ(eval_light_portals_solid_angle_pdf(nullptr, 0, p, through), 0.0f);

    // A direction through no portal keeps half the environment's density.
    Infinite_Light ambient = make_infinite(InfiniteLightType::Solid_Ambient);
    float3 Le;
    float density;
    // +z runs parallel to the first portal's plane and misses the second, so only the
    // environment's half remains: half of 1 / (2 pi) is the 1 / (4 pi) expected here.
    ASSERT_TRUE(evaluate_infinite_light_direction(ambient, float3(0, 0, 1), 0, nullptr, Le, density, portals.data(), 2,
                                                  p, false));
    EXPECT_NEAR(density, 0.25f * M_1_PI_F, 1e-7f);
    ASSERT_TRUE(evaluate_infinite_light_direction(ambient, through, 0, nullptr, Le, density, portals.data(), 2, p,
                                                  false));
    // Both halves of the mixture add up: 0.0796 from the uniform part and half of 4.30 from the
    // portals, about 2.23.
    EXPECT_NEAR(density, 0.25f * M_1_PI_F + 0.5f * t * t / ((1.0f + 1e-4f) * through.y), 1e-5f);

    // Sampled portal directions pass through the chosen portal, with the
    // density above.
    std::mt19937 rng(12);
    int ok = 0;
    for (int k = 0; k < 500; ++k) {
        float3 d;
        float pdf;
        Sampler sampler = random_sampler(rng);
        if (!sample_light_portals_gpu(portals.data(), 2, p, sampler.next_1d(), sampler.next_2d(), d, pdf)) continue;
        ++ok;
        // The sampler's pdf must already include the chance of choosing the portal, because the
        // evaluation it is compared with knows only the direction and not which portal was drawn.
        EXPECT_NEAR(pdf, eval_light_portals_solid_angle_pdf(portals.data(), 2, p, d), 1e-5f * pdf);
        // Both portals lie on the +y side of p, so a direction with negative y could not have come
        // from either.
        EXPECT_GT(d.y, 0.0f);
    }
    EXPECT_GT(ok, 490);
}

// A direction that is not a number (a broken ray) reads the first entry of the
// tables and never outside them.
TEST(InfiniteLightEnvironment, NonFiniteDirectionsReadTheFirstEntries) {
    // An 8 x 4 image of constant colour with four floats per pixel; its distribution is built as
    // for a real image.
    std::vector<float> pixels(4 * 8 * 4, 1.0f);
    renderer::Env_CDF_Result cdf = renderer::build_env_cdf_from_rgba_f32(pixels, 8, 4, nullptr);
    ASSERT_TRUE(cdf.ok);
    Bound_Texture tex(8, 4, pixels);
    Infinite_Light env = make_infinite(InfiniteLightType::Environment_Map);
    env.texture_index = 1;
    env.width = 8;
    env.height = 4;
    // Flag 2 goes together with the image size and the table's address wherever these tests use a
    // distribution. Flag 1, the choice of the z pole, stays clear.
    env.flags = 2u;
    // The light keeps only a raw address, so cdf must stay alive and unchanged while env is in
    // use.
    env.cdf_buffer_addr = reinterpret_cast<uint64_t>(cdf.table.data.data());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float2 uv : {float2(nan, 0.5f), float2(0.5f, nan), float2(INFINITY, -INFINITY)}) {
        float density = eval_environment_cdf_solid_angle_pdf(env, uv, false);
        EXPECT_TRUE(std::isfinite(density));
        // Exact equality is intended: a broken coordinate has to end up at the same entry as (0,
        // 0), not merely at a similar value.
        EXPECT_EQ(density, eval_environment_cdf_solid_angle_pdf(env, float2(0.0f), false));
    }
    float3 Le;
    float density;
    // The return value is left open; the requirement is that a NaN direction yields a finite
    // density through the full path, including the texture lookup.
    evaluate_infinite_light_direction(env, float3(nan, 0, 0), tex.table_addr(), tex.heap_handle(), Le, density,
                                      nullptr, 0, float3(0.0f), false);
    EXPECT_TRUE(std::isfinite(density));
}

// A sampler at sample 0 whose second draw of its first pair lies below
// `below` (or above 1 - below when `high`): found by searching pixels.
Sampler sampler_with_extreme_second_draw(float below, bool high) {
    // The search has no upper limit and ends only when a pixel qualifies. For a bound of 2e-7 and
    // evenly spread draws that takes around five million tries, so a much smaller bound could run
    // very long or forever.
    for (uint pixel = 0;; ++pixel) {
        Sampler s = Sampler::create(uint2(pixel & 0xFFFFu, pixel >> 16), 65536u, 0u);
        // The draw is made on a copy, so the sampler returned has consumed nothing and the
        // caller's first pair contains the value found here.
        Sampler look_ahead = s;
        float v = look_ahead.next_2d().y;
        if (high ? v > 1.0f - below : v < below) return s;
    }
}

// A one-pixel image: the sampled v is the draw itself, so a draw at either
// end of [0, 1) lands on a pole, where sin(theta) vanishes; such a sample
// fails instead of returning an infinite density.
TEST(InfiniteLightEnvironment, DistributionSamplesAtThePolesFail) {
    // With one pixel the density is 1 / (2 pi^2 sin(pi v)). At v = 2e-7 the sine is about 6.3e-7
    // and the density would be around 80,000, growing without limit towards the pole.
    std::vector<float> pixel = {1.0f, 1.0f, 1.0f, 1.0f};
    renderer::Env_CDF_Result cdf = renderer::build_env_cdf_from_rgba_f32(pixel, 1, 1, nullptr);
    ASSERT_TRUE(cdf.ok);
    Infinite_Light env = make_infinite(InfiniteLightType::Procedural_Sky);
    env.width = 1;
    env.height = 1;
    env.flags = 2u;
    env.cdf_buffer_addr = reinterpret_cast<uint64_t>(cdf.table.data.data());
    for (bool high : {false, true}) {
        Sampler s = sampler_with_extreme_second_draw(2e-7f, high);
        LightSample ls;
        // Back faces are allowed so that a direction below the +z normal is no reason to fail. The
        // sky has no texture and uses its plain colour, which leaves the pole as the cause of the
        // failure.
        EXPECT_FALSE(sample_environment_infinite_light(env, float3(0.0f), float3(0, 0, 1), 0, nullptr, nullptr, 0, s,
                                                       ls, true))
            << high;
    }
    // The counterpart: an ordinary draw from the same light must succeed, which shows that the
    // table itself is usable.
    Sampler s = sampler_with_extreme_second_draw(0.5f, false);
    LightSample ls;
    ASSERT_TRUE(sample_environment_infinite_light(env, float3(0.0f), float3(0, 0, 1), 0, nullptr, nullptr, 0, s, ls,
                                                  true));
    EXPECT_TRUE(std::isfinite(ls.pdf));
}

// ---------------------------------------------------------------------------
// An environment image from the corpus: samples against their density.

struct Env_Image {
    std::vector<float> rgba;
    int width = 0, height = 0;
};

// The image, box-filtered down to w x h so that a histogram of modest size
// resolves its distribution.
Env_Image load_corpus_environment(const char* path, int w, int h) {
    // A file that is missing or does not decode returns an Env_Image of width 0, which the caller
    // has to check. On success the result owns its pixels and nothing of the decoder's memory has
    // to outlive the call.
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::pmr::monotonic_buffer_resource pool;
    image::Image img;
    Env_Image out;
    if (bytes.empty() || !image::_decode_exr_from_memory_into(bytes.data(), int64_t(bytes.size()), &img, true, &pool))
        return out;
    const float* src = reinterpret_cast<const float*>(img.pixels);
    out.width = w;
    out.height = h;
    out.rgba.assign(size_t(w) * h * 4, 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each box ends where the next begins, so the boxes cover the source without gaps or
            // overlaps: 300 columns reduced to 128 give output column 1 the source columns 2 and
            // 3. The max keeps at least one source column when the source is narrower than w.
            int64_t x0 = x * img.width / w, x1 = std::max<int64_t>((x + 1) * img.width / w, x0 + 1);
            int64_t y0 = y * img.height / h, y1 = std::max<int64_t>((y + 1) * img.height / h, y0 + 1);
            // Summed in double, so that many bright pixels in a large box do not lose the small
            // ones to rounding.
            double sum[3] = {0, 0, 0};
            for (int64_t sy = y0; sy < y1; ++sy)
                for (int64_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c) sum[c] += src[(sy * img.width + sx) * 4 + c];
            double count = double((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 3; ++c) out.rgba[(size_t(y) * w + x) * 4 + c] = float(sum[c] / count);
            out.rgba[(size_t(y) * w + x) * 4 + 3] = 1.0f;
        }
    return out;
}

// Keeps the image, its distribution, its texture and the light that refers to them alive together.
// The member order matters: cdf and texture are initialised from image, and light stores the
// address of cdf's data, so a copy would still point into the original.
struct Env_Fixture {
    Env_Image image;
    renderer::Env_CDF_Result cdf;
    Bound_Texture texture;
    Infinite_Light light;

    explicit Env_Fixture(Env_Image img)
        : image(std::move(img)),
          cdf(renderer::build_env_cdf_from_rgba_f32(image.rgba, image.width, image.height, nullptr)),
          texture(uint32_t(image.width), uint32_t(image.height), image.rgba) {
        // The rotation makes light space differ from world space, so a mix-up between the two
        // shows up in the histogram.
        light = make_infinite(InfiniteLightType::Environment_Map, rotation(float3(1.0f, 0.2f, 0.1f), 0.4f));
        light.texture_index = 1;
        light.width = uint32_t(image.width);
        light.height = uint32_t(image.height);
        light.flags = 2u;
        light.cdf_buffer_addr = reinterpret_cast<uint64_t>(cdf.table.data.data());
        // An intensity other than 1 must scale the radiance but leave the density alone, which
        // still has to integrate to 1.
        light.intensity = 1.5f;
    }
};

TEST(InfiniteLightEnvironment, SampledDirectionsFollowTheirDensityWithAndWithoutPortals) {
    LMK_NEED_CORPUS();
    Env_Image img = load_corpus_environment(lmk_test::corpus_path("exr/Tiles/GoldenGate.exr").c_str(), 128, 64);
    ASSERT_GT(img.width, 0) << "corpus image did not decode";
    Env_Fixture env(std::move(img));
    ASSERT_TRUE(env.cdf.ok);
    // The shading point is off the origin, so portal directions have to be taken from p and not
    // from the world's centre.
    const float3 p = float3(0.2f, -0.1f, 0.0f), n = float3(0, 0, 1);
    std::vector<Light_Portal> portals = {
        make_portal(float3(0.3f, 1.0f, 0.5f), 1.5f, 1.0f, float3(1, 0, 0), float3(0, 0, 1)),
        make_portal(float3(-2.0f, 0.0f, 1.0f), 0.5f, 0.8f, float3(0, 1, 0), float3(0, 0, 1)),
    };
    struct Row {
        const char* name;
        uint portal_count;
        bool allow_backface;
    } rows[] = {
        {"no portals", 0, true},
        {"two portals", 2, true},
    };
    // The 128 x 64 image gives each of the 32 x 16 bins a block of 4 x 4 pixels. With 16 sub-steps
    // a side there are 4 per pixel, so the steps line up with pixel edges, where the density
    // jumps.
    const int BU = 32, BV = 16, SUB = 16;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Light_Portal* ports = r.portal_count ? portals.data() : nullptr;
        // Expected share of each (u, v) bin of the light's image: its density
        // integrated over the bin, d(omega) = 2 pi^2 sin(pi v) du dv.
        std::vector<double> mass(BU * BV, 0.0);
        double total_mass = 0.0;
        for (int bv = 0; bv < BV; ++bv)
            for (int bu = 0; bu < BU; ++bu) {
                double m = 0.0;
                for (int i = 0; i < SUB; ++i)
                    for (int j = 0; j < SUB; ++j) {
                        float2 uv = float2((bu + (j + 0.5f) / SUB) / BU, (bv + (i + 0.5f) / SUB) / BV);
                        float sin_theta;
                        float3 d = infinite_light_uv_to_direction(env.light, uv, sin_theta);
                        float3 Le;
                        float density;
                        if (!evaluate_infinite_light_direction(env.light, d, env.texture.table_addr(),
                                                               env.texture.heap_handle(), Le, density, ports,
                                                               r.portal_count, p, r.allow_backface))
                            continue;
                        // A sub-cell covers 1 / (BU SUB) in u and 1 / (BV SUB) in v. The factor 2
                        // pi^2 is 2 pi for the full turn of u times pi for the range of v.
                        m += double(density) * 2.0 * M_PI * M_PI * sin_theta / (double(BU) * BV * SUB * SUB);
                    }
                mass[bv * BU + bu] = m;
                total_mass += m;
            }
        // A proper density integrates to 1 over the sphere, with or without portals. The tolerance
        // leaves room for portal edges that cut through sub-cells.
        EXPECT_NEAR(total_mass, 1.0, 5e-3);

        std::mt19937 rng(17);
        // About 390 samples per bin on average, enough for a chi-square test on 512 bins. The
        // fixed seed makes the run repeatable.
        const int N = 200000;
        std::vector<double> observed(BU * BV, 0.0);
        int failures = 0, mismatched = 0;
        for (int k = 0; k < N; ++k) {
            Sampler sampler = random_sampler(rng);
            LightSample s;
            if (!sample_environment_infinite_light(env.light, p, n, env.texture.table_addr(),
                                                   env.texture.heap_handle(), ports, r.portal_count, sampler, s,
                                                   r.allow_backface)) {
                ++failures;
                continue;
            }
            float2 uv = direction_to_infinite_light_uv(env.light, s.L);
            // Brings u into one turn. A tiny negative u becomes exactly 1 after rounding, which
            // would select bin 32, so the next line caps the index at 31.
            uv.x -= std::floor(uv.x);
            int bu = std::min(int(uv.x * BU), BU - 1), bv = std::min(int(uv.y * BV), BV - 1);
            observed[bv * BU + bu] += 1.0;
            // The density and radiance a miss along the sample finds; the two
            // may differ only where rounding moves the direction to the next
            // pixel.
            float3 Le;
            float density;
            ASSERT_TRUE(evaluate_infinite_light_direction(env.light, s.L, env.texture.table_addr(),
                                                          env.texture.heap_handle(), Le, density, ports,
                                                          r.portal_count, p, r.allow_backface));
            // Compares relative to the sample's own values, since density and radiance vary widely
            // over an image. Differences are counted instead of failing at once, and up to 0.2
            // percent are tolerated below.
            if (std::fabs(density - s.pdf) > 1e-3f * s.pdf || length(Le - s.Li) > 1e-3f * length(s.Li)) ++mismatched;
        }
        EXPECT_LT(failures, N / 1000);
        EXPECT_LT(mismatched, N / 500);
        std::vector<double> expected(BU * BV);
        // Scaled to the number of samples that succeeded, so expected and observed counts have the
        // same sum and failed draws do not look like a mismatch.
        for (int i = 0; i < BU * BV; ++i) expected[i] = mass[i] / total_mass * double(N - failures);
        std::string report;
        // Only a statistic that is too large fails, meaning the histogram strays from the density
        // by more than chance explains; the report is printed in that case.
        EXPECT_LT(light_test::chi_square_z(observed, expected, &report), 4.0) << report;
    }
}

}  // namespace
