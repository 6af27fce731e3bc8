// Finite lights compiled as host C++: sampling against intersection for every
// area kind, next-event and BSDF estimates combined by the power heuristic,
// delta lights, the edge cases of each kind, and light-tree traversal over
// trees from the host builder.
#include "light_test_support.h"

#include "renderer/light_tree.h"

namespace {

using light_test::Bound_Texture;
using light_test::Estimate;
using light_test::make_light;
using light_test::random_sampler;

bool near_rel(float a, float b, float rel) { return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)); }

// A 4 x 2 texture whose texels differ, so that a mismatch between the uv of
// a sample and the uv of the intersection at the same point shows.
Bound_Texture gradient_texture() {
    std::vector<float> rgba;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            rgba.insert(rgba.end(), {0.2f + 0.2f * x, 0.3f + 0.6f * y, 1.0f - 0.2f * x, 1.0f});
        }
    return Bound_Texture(4, 2, rgba);
}

struct Area_Case {
    const char* name;
    Light light;
    float area;  // emitting area, 0 for a sphere (sampled by solid angle)
};

// Every area kind, facing the shading point at the origin region from above.
std::vector<Area_Case> area_cases() {
    const float3 down_y = float3(0, -1, 0);  // x cross (0,-1,0) = -z: emits downwards
    std::vector<Area_Case> cases;
    cases.push_back({"sphere", make_light(LightType::Sphere_Point, float3(0.4f, 0.1f, 3.0f), 0.5f, 0.0f), 0.0f});
    cases.push_back({"rect", make_light(LightType::Rect_Area, float3(0.3f, 0.2f, 2.0f), 2.0f, 1.0f, float3(1, 0, 0),
                                        down_y),
                     2.0f});
    cases.push_back({"rect scaled and tilted",
                     make_light(LightType::Rect_Area, float3(-0.5f, 0.0f, 1.5f), 1.0f, 2.0f,
                                float3(1.6f, 0.0f, 1.2f), float3(0.0f, -0.5f, 0.0f)),
                     2.0f});
    Light spread = make_light(LightType::Rect_Area, float3(0.0f, 0.5f, 1.0f), 3.0f, 3.0f, float3(1, 0, 0), down_y);
    spread.spread = 1.2f;
    cases.push_back({"rect with spread", spread, 9.0f});
    Light textured = make_light(LightType::Rect_Area, float3(0.2f, 0.0f, 1.0f), 1.5f, 1.0f, float3(1, 0, 0), down_y);
    textured.texture_index = 1;
    cases.push_back({"textured rect", textured, 1.5f});
    cases.push_back({"ellipse", make_light(LightType::Ellipse_Area, float3(0.0f, -0.3f, 2.0f), 2.0f, 1.0f,
                                           float3(1, 0, 0), down_y),
                     0.5f * M_PI_F});
    Light disk = make_light(LightType::Ellipse_Area, float3(0.6f, 0.0f, 1.2f), 1.5f, 0.0f, float3(0.8f, 0, 0.6f),
                            down_y);
    disk.texture_index = 1;
    cases.push_back({"textured disk, tilted", disk, 0.5625f * M_PI_F});
    cases.push_back({"cylinder", make_light(LightType::Cylinder_Area, float3(0.0f, 0.0f, 2.0f), 0.3f, 2.0f,
                                            float3(1, 0, 0), float3(0, 1, 0), float3(0, 0, 1)),
                     1.2f * M_PI_F});
    cases.push_back({"cylinder scaled", make_light(LightType::Cylinder_Area, float3(0.5f, 0.5f, 1.5f), 0.5f, 1.0f,
                                                   float3(0.0f, 2.0f, 0.0f), float3(0.5f, 0, 0),
                                                   float3(0, 0, 0.5f)),
                     M_PI_F});
    return cases;
}

TEST(LightSampling, AreaLightSampleMatchesIntersectionAlongItsDirection) {
    Bound_Texture tex = gradient_texture();
    const float3 p = float3(0.1f, -0.2f, 0.0f);
    for (const Area_Case& c : area_cases()) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        int ok = 0, misses = 0;
        for (int k = 0; k < 4000; ++k) {
            Sampler sampler = random_sampler(rng);
            LightSample s;
            if (!sample_finite_light(c.light, p, tex.table_addr(), tex.heap_handle(), sampler, s)) continue;
            ++ok;
            ASSERT_FALSE(s.is_delta);
            float t = 0, density = 0;
            float3 Le;
            if (!intersect_finite_light(c.light, p, s.L, tex.table_addr(), tex.heap_handle(), t, Le, density)) {
                ++misses;  // a ray tangent to a curved light, lost to rounding
                continue;
            }
            EXPECT_TRUE(near_rel(t, s.distance, 1e-3f)) << t << " vs " << s.distance;
            if (c.area > 0.0f) {
                // Compared as the cosine at the light, which rounding moves by
                // a small absolute amount near the silhouette of a cylinder.
                float cos_sampled = s.distance * s.distance / (c.area * s.pdf);
                float cos_hit = t * t / (c.area * density);
                EXPECT_NEAR(cos_hit, cos_sampled, 3e-3f + 2e-3f * cos_sampled) << "sample " << k;
            } else {
                EXPECT_TRUE(near_rel(density, s.pdf, 2e-3f)) << density << " vs " << s.pdf;
            }
            for (int ch = 0; ch < 3; ++ch) EXPECT_TRUE(near_rel(Le[ch], s.Li[ch], 2e-3f)) << ch;
        }
        EXPECT_GT(ok, 400);
        // Tangent rays to a cylinder are lost about once in 850 samples (65
        // of 72k over 40 seeds); a sampled point off the surface loses far more.
        EXPECT_LE(misses, ok / 200);
    }
}

// Direct light at a white Lambertian point from one light: next-event
// estimation alone, BSDF sampling alone and both weighted by the power
// heuristic must agree. A density of either side that disagrees with how the
// other strategy samples biases the weighted sum.
TEST(LightSampling, NextEventAndBsdfHitsAgreeUnderThePowerHeuristic) {
    Bound_Texture tex = gradient_texture();
    const float3 p = float3(0.1f, -0.2f, 0.0f), n = float3(0, 0, 1);
    const int N = 120000;
    for (const Area_Case& c : area_cases()) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(5);
        Estimate nee_only, bsdf_only, combined;
        for (int k = 0; k < N; ++k) {
            Sampler sampler = random_sampler(rng);
            double nee = 0.0, nee_mis = 0.0;
            LightSample s;
            if (sample_scene_light(&c.light, 1, nullptr, 0, nullptr, 0, nullptr, 0, tex.table_addr(),
                                   tex.heap_handle(), p, n, false, sampler, s)) {
                float cos_i = dot(n, s.L);
                float pdf_b = cos_i * M_1_PI_F;
                nee = double(s.Li.y) * M_1_PI_F * cos_i / s.pdf;
                nee_mis = nee * light_sample_mis_weight(s, pdf_b);
            }
            float3 dir = sample_cosine_hemisphere(sampler.next_2d());
            double bsdf = 0.0, bsdf_mis = 0.0;
            float t, density;
            float3 Le;
            if (dir.z > 0.0f && intersect_scene_lights(&c.light, 1, 0, nullptr, 0, nullptr, tex.table_addr(),
                                                       tex.heap_handle(), p, dir, 1e20f, t, Le, density)) {
                bsdf = Le.y;  // f cos / pdf = 1 for a white Lambertian surface
                bsdf_mis = bsdf * light_mis_power_heuristic(dir.z * M_1_PI_F, density);
            }
            nee_only.add(nee);
            bsdf_only.add(bsdf);
            combined.add(nee_mis + bsdf_mis);
        }
        EXPECT_GT(nee_only.mean(), 0.0);
        EXPECT_TRUE(light_test::estimates_agree(nee_only, bsdf_only))
            << nee_only.mean() << " +- " << nee_only.stderr_of_mean() << " vs " << bsdf_only.mean() << " +- "
            << bsdf_only.stderr_of_mean();
        EXPECT_TRUE(light_test::estimates_agree(nee_only, combined))
            << nee_only.mean() << " vs " << combined.mean() << " +- " << combined.stderr_of_mean();
    }
}

TEST(LightSampling, PowerHeuristicWeights) {
    struct Row {
        float a, b, expected;
    } rows[] = {
        {1.0f, 1.0f, 0.5f},  {3.0f, 1.0f, 0.9f},     {1.0f, 3.0f, 0.1f},    {1e-7f, 5.0f, 1.0f},
        {5.0f, 1e-7f, 1.0f}, {0.0f, 0.0f, 1.0f},     {1e30f, 1.0f, 1.0f},   {1.0f, 1e30f, 0.0f},
        {NAN, 1.0f, 1.0f},
    };
    for (const Row& r : rows) EXPECT_NEAR(light_mis_power_heuristic(r.a, r.b), r.expected, 1e-6f) << r.a << " " << r.b;
}

// Point and spot lights: delta samples with weight 1 whatever the BSDF
// density, and never found by intersection, not even along their own sample.
TEST(LightSampling, DeltaLightsAreNeverWeightedNorHit) {
    Light point = make_light(LightType::Sphere_Point, float3(0, 0, 2), 0.0f, 0.0f);
    Light spot = make_light(LightType::Spot, float3(0, 0, 2), 0.0f, 1.0f, float3(1, 0, 0), float3(0, -1, 0),
                            float3(0, 0, -1));
    for (const Light& light : {point, spot}) {
        std::mt19937 rng(3);
        Sampler sampler = random_sampler(rng);
        LightSample s;
        ASSERT_TRUE(sample_finite_light(light, float3(0.0f), 0, nullptr, sampler, s));
        EXPECT_TRUE(s.is_delta);
        EXPECT_EQ(s.pdf, 1.0f);
        EXPECT_EQ(light_sample_mis_weight(s, 1e6f), 1.0f);
        EXPECT_EQ(sampler.dimension, 0u) << "delta lights draw no random numbers";
        float t, density;
        float3 Le;
        EXPECT_FALSE(intersect_scene_lights(&light, 1, 0, nullptr, 0, nullptr, 0, nullptr, float3(0.0f), s.L, 1e20f, t,
                                            Le, density));
    }
}

// Closed-form values of the delta kinds.
TEST(LightSampling, PointAndSpotRadiance) {
    const float inv4pi = 0.25f * M_1_PI_F;
    auto spot = [](float beam, float blend) {
        Light l = make_light(LightType::Spot, float3(0, 0, 2), 0.0f, beam, float3(1, 0, 0), float3(0, -1, 0),
                             float3(0, 0, -1));
        l.spread = blend;
        return l;
    };
    Light dim = make_light(LightType::Sphere_Point, float3(0, 0, 2), 0.0f, 0.0f);
    dim.intensity = 0.0f;
    Light bright = make_light(LightType::Sphere_Point, float3(0, 0, 2), 0.0f, 0.0f);
    bright.intensity = 3.0f;
    bright.exposure = 1.0f;
    Light unknown = dim;
    unknown.type = LightType(9);
    unknown.intensity = 1.0f;
    // Smoothstep of the blend zone for a 60 degree beam with blend 0.5, seen
    // 28 degrees off the axis.
    float cos_outer = std::cos(M_PI_F / 6.0f);
    float t_zone = (std::cos(28.0f * M_PI_F / 180.0f) - cos_outer) / ((1.0f - cos_outer) * 0.5f);
    float3 zone_point = float3(2.0f * std::tan(28.0f * M_PI_F / 180.0f), 0, 0);
    float zone_d2 = dot(zone_point - float3(0, 0, 2), zone_point - float3(0, 0, 2));
    struct Row {
        const char* name;
        Light light;
        float3 p;
        bool ok;
        float li;
    } rows[] = {
        {"intensity 0 gives no light", dim, float3(0.0f), true, 0.0f},
        {"intensity and exposure", bright, float3(0.0f), true, 6.0f * inv4pi / 4.0f},
        {"distance floored at 0.1", make_light(LightType::Sphere_Point, float3(0, 0, 0.05f), 0.0f, 0.0f),
         float3(0.0f), true, inv4pi / 0.01f},
        {"unknown kind is sampled as a point", unknown, float3(0.0f), true, inv4pi / 4.0f},
        {"spot on its axis", spot(1.0f, 0.0f), float3(0.0f), true, inv4pi / 4.0f},
        {"spot outside its cone", spot(1.0f, 0.0f), float3(3.0f, 0, 0), false, 0.0f},
        {"spot beam 0 means a right angle", spot(0.0f, 0.0f), float3(1.5f, 0, 0), true, inv4pi / 6.25f},
        {"spot blend zone", spot(M_PI_F / 3.0f, 0.5f), zone_point, true,
         inv4pi / zone_d2 * t_zone * t_zone * (3.0f - 2.0f * t_zone)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 rng(1);
        Sampler sampler = random_sampler(rng);
        LightSample s;
        bool ok = sample_finite_light(r.light, r.p, 0, nullptr, sampler, s);
        ASSERT_EQ(ok, r.ok);
        if (ok) EXPECT_NEAR(s.Li.x, r.li, 1e-4f * r.li);
    }
    EXPECT_GT(t_zone, 0.05f);
    EXPECT_LT(t_zone, 0.95f);
}

// Shapes that must give nothing, by sampling and by intersection.
TEST(LightSampling, UnlitConfigurations) {
    std::mt19937 rng(9);
    Light sphere = make_light(LightType::Sphere_Point, float3(0, 0, 0), 1.0f, 0.0f);
    Light rect_up = make_light(LightType::Rect_Area, float3(0, 0, 2), 1.0f, 1.0f);  // emits towards +z
    Light disk_up = make_light(LightType::Ellipse_Area, float3(0, 0, 2), 1.0f, 0.0f);
    Light cylinder = make_light(LightType::Cylinder_Area, float3(0, 0, 0), 1.0f, 4.0f);
    struct Row {
        const char* name;
        Light light;
        float3 p;
    } rows[] = {
        {"inside a sphere", sphere, float3(0.2f, 0.1f, 0.0f)},
        {"behind a rectangle", rect_up, float3(0.1f, 0.0f, 0.0f)},
        {"behind a disk", disk_up, float3(0.1f, 0.0f, 0.0f)},
        {"inside a cylinder", cylinder, float3(0.5f, 0.1f, 0.2f)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int k = 0; k < 200; ++k) {
            Sampler sampler = random_sampler(rng);
            LightSample s;
            EXPECT_FALSE(sample_finite_light(r.light, r.p, 0, nullptr, sampler, s));
            float3 dir = uniformSampleSphere(float2(std::generate_canonical<float, 24>(rng),
                                                    std::generate_canonical<float, 24>(rng)));
            float t, density;
            float3 Le;
            EXPECT_FALSE(intersect_finite_light(r.light, r.p, dir, 0, nullptr, t, Le, density));
        }
    }
}

TEST(LightSampling, BeamSpreadOfAreaLights) {
    // No factor for a spread of pi or 0 (or out of range).
    for (float spread : {M_PI_F, 0.0f, -1.0f, 4.0f, NAN})
        EXPECT_EQ(area_light_spread_factor(spread, 0.3f), 1.0f) << spread;
    // A narrow spread is largest along the normal, falls off with the angle and
    // is cut off beyond half the spread.
    for (float spread : {0.05f, 0.6f}) {
        float h = 0.5f * spread;
        float on_axis = area_light_spread_factor(spread, 1.0f);
        float inside = area_light_spread_factor(spread, std::cos(0.5f * h));
        EXPECT_GT(on_axis, 1.0f) << spread;
        EXPECT_GT(inside, 0.0f) << spread;
        EXPECT_LT(inside, on_axis) << spread;
        EXPECT_EQ(area_light_spread_factor(spread, std::cos(1.05f * h)), 0.0f) << spread;
    }
    // A rectangle with a narrow spread is dark when seen at a grazing angle.
    Light rect = make_light(LightType::Rect_Area, float3(0, 0, 1), 0.2f, 0.2f, float3(1, 0, 0), float3(0, -1, 0));
    rect.spread = 0.3f;
    std::mt19937 rng(2);
    Sampler sampler = random_sampler(rng);
    LightSample s;
    EXPECT_FALSE(sample_finite_light(rect, float3(3.0f, 0.0f, 0.0f), 0, nullptr, sampler, s));
    EXPECT_TRUE(sample_finite_light(rect, float3(0.0f, 0.0f, 0.0f), 0, nullptr, sampler, s));
}

TEST(LightSampling, SceneIntersectionKeepsTheNearestLightBeforeTheSurface) {
    const float3 down_y = float3(0, -1, 0);
    Light lights[] = {
        make_light(LightType::Rect_Area, float3(0, 0, 3), 1.0f, 1.0f, float3(1, 0, 0), down_y),
        make_light(LightType::Spot, float3(0, 0, 0.5f), 0.0f, 1.0f),
        make_light(LightType::Sphere_Point, float3(0, 0, 2), 0.25f, 0.0f),
    };
    lights[2].intensity = 2.0f;
    float t, density;
    float3 Le;
    const float3 up = float3(0, 0, 1);
    ASSERT_TRUE(intersect_scene_lights(lights, 3, 0, nullptr, 0, nullptr, 0, nullptr, float3(0.0f), up, 1e20f, t, Le,
                                       density));
    EXPECT_NEAR(t, 1.75f, 1e-5f);  // the sphere, not the spot or the rectangle behind it
    EXPECT_NEAR(Le.x, 2.0f / (M_PI_F * 4.0f * M_PI_F * 0.0625f), 1e-4f);
    // One third chance of choosing it uniformly, half of the finite group with
    // an infinite light present.
    float single;
    intersect_sphere_light(lights[2], float3(0.0f), up, t, Le, single);
    ASSERT_TRUE(intersect_scene_lights(lights, 3, 1, nullptr, 0, nullptr, 0, nullptr, float3(0.0f), up, 1e20f, t, Le,
                                       density));
    EXPECT_NEAR(density, single / 6.0f, 1e-4f * single);
    // An opaque surface at distance 1 hides every light.
    EXPECT_FALSE(intersect_scene_lights(lights, 3, 0, nullptr, 0, nullptr, 0, nullptr, float3(0.0f), up, 1.0f, t, Le,
                                        density));
    // Removing the sphere exposes the rectangle.
    ASSERT_TRUE(intersect_scene_lights(lights, 2, 0, nullptr, 0, nullptr, 0, nullptr, float3(0.0f), up, 1e20f, t, Le,
                                       density));
    EXPECT_NEAR(t, 3.0f, 1e-5f);
}

// The quick look at a rectangle may only turn away rays the exact test
// misses: rays aimed at its edges (just inside and just outside), grazing
// rays, lights with long or tiny axes, far from the origin. Whatever it keeps
// gets the exact test's answer bit for bit; clear misses it turns away.
TEST(LightSampling, QuickRectangleTestKeepsEveryHit) {
    struct Rect_Case {
        const char* name;
        float3 centre, x, y;
        float size_a, size_b;
        bool screens;  // whether most clear misses are turned away (not for sizes below the margin)
    };
    const Rect_Case cases[] = {
        {"unit", float3(0, 2, 0), float3(1, 0, 0), float3(0, 0, 1), 1.0f, 1.0f, true},
        {"long axes", float3(0.3f, 5, -1), float3(2.5f, 0, 0), float3(0, 0.6f, 1.8f), 0.7f, 3.0f, true},
        {"tilted", float3(-1, 1, 2), float3(0.6f, 0.8f, 0), float3(-0.48f, 0.36f, 0.8f), 2.0f, 0.5f, true},
        {"tiny", float3(0, 1, 0), float3(1, 0, 0), float3(0, 0, 1), 1e-5f, 2e-5f, false},
        {"far", float3(4000, 1500, -9000), float3(0, 0, 30), float3(0, 40, 0), 1.0f, 1.0f, true},
    };
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (const Rect_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Light light = make_light(LightType::Rect_Area, c.centre, c.size_a, c.size_b, c.x, c.y);
        float3 n = normalize(cross(c.x, c.y));
        int hits = 0, clear_misses = 0, screened = 0;
        for (int k = 0; k < 20000; ++k) {
            // A point near the rectangle: on an edge to within 1e-3 of the
            // half size, or anywhere up to twice its size.
            float u = uni(rng), v = uni(rng);
            if (k % 2 == 0) u = (u < 0.0f ? -1.0f : 1.0f) * (1.0f + 1e-3f * uni(rng));
            if (k % 4 == 1) v = (v < 0.0f ? -1.0f : 1.0f) * (1.0f + 1e-3f * uni(rng));
            if (k % 8 == 7) u *= 2.0f, v *= 2.0f;
            float3 q = c.centre + c.x * (0.5f * c.size_a * u) + c.y * (0.5f * c.size_b * v);
            // Seen from the emitting side, from near to grazing to far.
            float3 side = normalize(float3(uni(rng), uni(rng), uni(rng)));
            float grazing = k % 16 == 3 ? 1e-3f : 1.0f;
            float3 away = normalize(side - n * dot(side, n) + n * (grazing * (1.5f + uni(rng))));
            float distance = k % 3 == 0 ? 0.05f : (k % 3 == 1 ? 3.0f : 200.0f);
            float3 o = q + away * distance * (1.0f + std::max(1.0f, std::abs(c.size_a * c.x.x)));
            float3 dir = normalize(q - o);
            float t0 = 0, d0 = 0, t1 = 0, d1 = 0;
            float3 le0 = float3(0), le1 = float3(0);
            bool exact = intersect_rect_area_light_exact(light, o, dir, 0, {}, t0, le0, d0);
            bool quick = rect_area_light_may_hit(light, o, dir);
            bool full = intersect_rect_area_light(light, o, dir, 0, {}, t1, le1, d1);
            ASSERT_EQ(full, exact) << "ray " << k << " quick " << quick;
            if (exact) {
                ++hits;
                EXPECT_EQ(t1, t0);
                EXPECT_EQ(d1, d0);
                EXPECT_EQ(le1.x, le0.x);
            }
            if (std::abs(u) > 1.01f || std::abs(v) > 1.01f) {
                ++clear_misses;
                if (!quick) ++screened;
            }
        }
        EXPECT_GT(hits, 2000);
        if (c.screens) EXPECT_GT(screened, clear_misses * 9 / 10) << screened << " of " << clear_misses;
    }
}

// The choice between the finite and the infinite group, the selection
// probability folded into the density, and the back-face test.
TEST(LightSampling, SceneLightChoiceAndSelectionProbability) {
    Light point = make_light(LightType::Sphere_Point, float3(0, 0, 2), 0.0f, 0.0f);
    Light below = make_light(LightType::Sphere_Point, float3(0, 0, -2), 0.0f, 0.0f);
    Infinite_Light ambient;
    std::memset(&ambient, 0, sizeof(ambient));
    ambient.type = InfiniteLightType::Solid_Ambient;
    ambient.texture_index = -1;
    ambient.transform = float4x4(1.0f);
    ambient.world_to_light = float4x4(1.0f);
    ambient.color = packed_float3(1, 1, 1);
    ambient.intensity = 1.0f;
    const float3 p = float3(0.0f), n = float3(0, 0, 1);
    struct Row {
        const char* name;
        const Light* lights;
        uint light_count;
        uint infinite_count;
        bool allow_backface;
        double finite_share;  // expected share of samples from finite lights
        double finite_pdf;    // expected density of a finite sample
    } rows[] = {
        {"finite only", &point, 1, 0, false, 1.0, 1.0},
        {"infinite only", &point, 0, 1, false, 0.0, 0.0},
        {"both", &point, 1, 1, false, 0.5, 0.5},
        {"light below, back faces refused", &below, 1, 1, false, 0.0, 0.0},
        {"light below, back faces allowed", &below, 1, 1, true, 0.5, 0.5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 rng(4);
        int finite = 0, infinite = 0;
        const int N = 4000;
        for (int k = 0; k < N; ++k) {
            Sampler sampler = random_sampler(rng);
            LightSample s;
            if (!sample_scene_light(r.lights, r.light_count, &ambient, r.infinite_count, nullptr, 0, nullptr, 0, 0,
                                    nullptr, p, n, r.allow_backface, sampler, s))
                continue;
            if (s.is_delta) {
                ++finite;
                EXPECT_NEAR(s.pdf, r.finite_pdf, 1e-6);
            } else {
                ++infinite;
                double p_f = r.light_count ? 0.5 : 0.0;
                double uniform = r.allow_backface ? 0.25 / M_PI : 0.5 / M_PI;
                EXPECT_NEAR(s.pdf, (1.0 - p_f) * uniform, 1e-6);
                EXPECT_EQ(s.distance, 1e20f);
            }
        }
        EXPECT_NEAR(double(finite) / N, r.finite_share, 0.03);
        if (r.infinite_count) EXPECT_NEAR(double(infinite) / N, 1.0 - (r.light_count ? 0.5 : 0.0), 0.03);
    }
    std::mt19937 rng(4);
    Sampler sampler = random_sampler(rng);
    LightSample s;
    EXPECT_FALSE(sample_scene_light(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, p, n, true, sampler, s));
}

// ---------------------------------------------------------------------------
// Light tree.

std::vector<Light> random_lights(std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f), unit(0.0f, 1.0f);
    std::vector<Light> lights;
    for (int i = 0; i < count; ++i) {
        LightType type = LightType(rng() % 5);
        float3 z = normalize(float3(pos(rng), pos(rng), pos(rng)));
        float3 x, y;
        build_orthonormal_basis(z, x, y);
        Light l = make_light(type, float3(pos(rng), pos(rng), pos(rng)), 0.1f + unit(rng), 0.1f + unit(rng), x, y, z);
        l.intensity = rng() % 7 == 0 ? 0.0f : 0.1f + 10.0f * unit(rng);
        if (type == LightType::Rect_Area || type == LightType::Ellipse_Area) l.spread = 0.2f + 3.0f * unit(rng);
        lights.push_back(l);
    }
    return lights;
}

TEST(LightTree, SelectProbabilityIsTheProductOfBranchesAndMatchesFrequencies) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> pos(-14.0f, 14.0f), unit(0.0f, 1.0f);
    for (int count : {1, 2, 3, 7, 33, 200}) {
        SCOPED_TRACE(count);
        std::vector<Light> lights = random_lights(rng, count);
        renderer::Light_Tree_Result built = renderer::build_light_tree(lights, nullptr);
        ASSERT_TRUE(built.ok);
        const Light_Tree_Node* nodes = built.tree.nodes.data();
        const uint node_count = uint(built.tree.nodes.size());
        const uint* leaf_map = built.tree.leaf_map.data();
        for (int point = 0; point < 12; ++point) {
            float3 p = float3(pos(rng), pos(rng), pos(rng));
            // Every light's probability, found bottom-up, sums to one.
            std::vector<double> select(count);
            double total = 0.0;
            for (int i = 0; i < count; ++i) {
                select[i] = eval_light_tree_select_prob_gpu(nodes, node_count, leaf_map, uint(count), uint(i), p);
                total += select[i];
            }
            EXPECT_NEAR(total, 1.0, 1e-4);
            // Top-down traversal reports the same probability.
            for (int k = 0; k < 64; ++k) {
                uint index = 0;
                float prob = 0;
                ASSERT_TRUE(sample_light_tree_gpu(nodes, node_count, p, unit(rng), index, prob));
                ASSERT_LT(index, uint(count));
                EXPECT_NEAR(prob, select[index], 1e-5 + 1e-4 * select[index]);
            }
            if (point > 1) continue;
            // Observed choice frequencies follow the probabilities.
            const int N = 60000;
            std::vector<double> observed(count, 0.0), expected(count);
            for (int k = 0; k < N; ++k) {
                uint index = 0;
                float prob = 0;
                sample_light_tree_gpu(nodes, node_count, p, unit(rng), index, prob);
                observed[index] += 1.0;
            }
            for (int i = 0; i < count; ++i) expected[i] = select[i] * N;
            std::string report;
            EXPECT_LT(light_test::chi_square_z(observed, expected, &report), 4.0) << report;
        }
    }
}

Light_Tree_Node tree_node(uint child_or_light, uint count, uint parent, float energy, float3 lo, float3 hi) {
    Light_Tree_Node node;
    std::memset(&node, 0, sizeof(node));
    node.bbox_min = packed_float3(lo.x, lo.y, lo.z);
    node.bbox_max = packed_float3(hi.x, hi.y, hi.z);
    node.energy = energy;
    node.theta_o = M_PI_F;
    node.axis = packed_float3(0, 0, 1);
    node.theta_e = M_PI_2_F;
    node.child_or_light_idx = child_or_light;
    node.light_count = count;
    node.parent_idx = parent;
    return node;
}

// Hand-made trees: zero importance on both sides, a probability floor, and
// broken links that end traversal without reading out of bounds.
TEST(LightTree, EdgeCasesOfTraversal) {
    const float3 a = float3(0.0f), b = float3(1.0f);
    // root(0) -> [node 1 -> leaves 2 (light 0), 3 (light 1)], leaf 4 (light 2)
    std::vector<Light_Tree_Node> nodes = {
        tree_node(4, 3, 0xFFFFFFFFu, 0.0f, a, b), tree_node(3, 2, 0, 0.0f, a, b), tree_node(0, 1, 1, 0.0f, a, b),
        tree_node(1, 1, 1, 0.0f, a, b),           tree_node(2, 1, 0, 0.0f, a, b),
    };
    std::vector<uint> leaf_map = {2, 3, 4};
    const float3 p = float3(5.0f, 0.0f, 0.0f);
    // No energy anywhere: the split follows the light counts.
    EXPECT_NEAR(eval_light_tree_select_prob_gpu(nodes.data(), 5, leaf_map.data(), 3, 2, p), 1.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(eval_light_tree_select_prob_gpu(nodes.data(), 5, leaf_map.data(), 3, 0, p), 1.0f / 3.0f, 1e-6f);
    // One lit light: the others keep the floor of 1e-6 per branch.
    nodes[4].energy = 5.0f;
    nodes[0].energy = 5.0f;
    EXPECT_NEAR(eval_light_tree_select_prob_gpu(nodes.data(), 5, leaf_map.data(), 3, 2, p), 1.0f - 1e-6f, 1e-7f);
    EXPECT_NEAR(eval_light_tree_select_prob_gpu(nodes.data(), 5, leaf_map.data(), 3, 0, p), 0.5e-6f, 1e-9f);

    struct Row {
        const char* name;
        uint node_count;
        uint leaf_of_light0;
        uint right_of_root;
        float expected_select;  // of light 0 at p
        bool sample_ok;         // with u = 0 (descends left to light 0)
    } rows[] = {
        {"intact", 5, 2, 4, 0.5e-6f, true},
        {"leaf map out of range", 5, 99, 4, 1.0f / 3.0f, true},
        {"right child out of range", 5, 2, 77, 0.5f, false},
        {"truncated node array", 3, 2, 4, 1.0f, false},
        {"no nodes", 0, 2, 4, 1.0f / 3.0f, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Light_Tree_Node> n = nodes;
        std::vector<uint> map = leaf_map;
        map[0] = r.leaf_of_light0;
        n[0].child_or_light_idx = r.right_of_root;
        EXPECT_NEAR(eval_light_tree_select_prob_gpu(n.data(), r.node_count, map.data(), 3, 0, p), r.expected_select,
                    1e-6f);
        uint index = 99;
        float prob = 0;
        EXPECT_EQ(sample_light_tree_gpu(n.data(), r.node_count, p, 0.0f, index, prob), r.sample_ok);
    }
    // A cycle ends after a bounded number of steps.
    std::vector<Light_Tree_Node> cycle = {tree_node(0, 2, 0xFFFFFFFFu, 1.0f, a, b), tree_node(0, 2, 0, 1.0f, a, b)};
    uint index;
    float prob;
    EXPECT_FALSE(sample_light_tree_gpu(cycle.data(), 2, p, 0.9f, index, prob));
    // A light index past the count or no lights at all.
    EXPECT_NEAR(eval_light_tree_select_prob_gpu(nodes.data(), 5, leaf_map.data(), 3, 3, p), 1.0f / 3.0f, 1e-7f);
    EXPECT_EQ(eval_light_tree_select_prob_gpu(nodes.data(), 5, leaf_map.data(), 0, 0, p), 0.0f);
}

// A scene light chosen through the tree carries the tree's probability, and
// intersection reports the same selection for the light it hits; a tree that
// names a light past the list falls back to the uniform choice.
TEST(LightTree, SceneSamplingAndIntersectionShareTheTreeProbability) {
    std::mt19937 rng(8);
    std::vector<Light> lights;
    for (int i = 0; i < 9; ++i) {
        Light l = make_light(LightType::Sphere_Point, float3(-8.0f + 2.0f * i, 0.5f * (i % 3), 3.0f), 0.3f, 0.0f);
        l.intensity = 1.0f + float(i * i);
        lights.push_back(l);
    }
    renderer::Light_Tree_Result built = renderer::build_light_tree(lights, nullptr);
    ASSERT_TRUE(built.ok);
    const uint node_count = uint(built.tree.nodes.size());
    const float3 p = float3(0.3f, 0.0f, 0.0f), n = float3(0, 0, 1);
    int checked = 0;
    for (int k = 0; k < 3000; ++k) {
        Sampler sampler = random_sampler(rng);
        LightSample s;
        if (!sample_scene_light(lights.data(), 9, nullptr, 0, built.tree.nodes.data(), node_count, nullptr, 0, 0,
                                nullptr, p, n, false, sampler, s))
            continue;
        float t, density;
        float3 Le;
        ASSERT_TRUE(intersect_scene_lights(lights.data(), 9, 0, built.tree.nodes.data(), node_count,
                                           built.tree.leaf_map.data(), 0, nullptr, p, s.L, 1e20f, t, Le, density));
        // Spheres at these distances do not overlap as seen from p.
        EXPECT_TRUE(near_rel(density, s.pdf, 2e-3f)) << density << " vs " << s.pdf;
        ++checked;
    }
    EXPECT_GT(checked, 2000);

    std::vector<Light_Tree_Node> broken(built.tree.nodes.begin(), built.tree.nodes.end());
    for (Light_Tree_Node& node : broken)
        if (node.light_count == 1) node.child_or_light_idx = 1000;
    Sampler sampler = random_sampler(rng);
    LightSample s;
    ASSERT_TRUE(sample_scene_light(lights.data(), 9, nullptr, 0, broken.data(), node_count, nullptr, 0, 0, nullptr, p,
                                   n, false, sampler, s));
    float solid = 0;
    for (const Light& l : lights) {
        float t;
        float3 Le;
        if (intersect_sphere_light(l, p, s.L, t, Le, solid)) break;
    }
    EXPECT_NEAR(s.pdf, solid / 9.0f, 1e-3f * s.pdf);
}

}  // namespace
