// Ray queries go to the host services table; a stub table stands in for the
// host's ray-tracing layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rhi/prelude/prelude.h"

using namespace metal::raytracing;

namespace {

struct Fake_Structure {
    uint32_t kind = LMK_OBJECT_KIND_ACCELERATION_STRUCTURE;
    float plane_y = -2.0f;  // one infinite "triangle": the plane y = plane_y
    uint32_t hit_type = LMK_HIT_TRIANGLE;  // what the plane reports itself as
};

struct Recorder {
    int closest_calls = 0;
    int any_calls = 0;
    Lmk_Ray_Desc last{};
    const void* last_structure = nullptr;
};

void trace_plane(void* context, const void* structure, const Lmk_Ray_Desc* ray, Lmk_Ray_Hit* hit, bool any) {
    Recorder* recorder = static_cast<Recorder*>(context);
    (any ? recorder->any_calls : recorder->closest_calls) += 1;
    recorder->last = *ray;
    recorder->last_structure = structure;
    const Fake_Structure* s = static_cast<const Fake_Structure*>(structure);
    if (ray->direction[1] == 0.0f) return;
    float t = (s->plane_y - ray->origin[1]) / ray->direction[1];
    if (!(t >= ray->min_distance && t <= ray->max_distance)) return;
    hit->type = s->hit_type;
    hit->distance = t;
    hit->primitive_id = 5;
    hit->geometry_id = 2;
    hit->instance_id = 9;
    hit->u = 0.25f;
    hit->v = 0.5f;
    hit->front_facing = 1;
}
void closest(void* c, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h) { trace_plane(c, s, r, h, false); }
// The group query as a host provides it: each ray as the closest query would
// answer it, with the group sizes and flags recorded.
struct Group_Log {
    std::vector<uint32_t> counts;
    std::vector<uint32_t> flags;
};
Group_Log g_groups;
void closest_group(void* c, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h, uint32_t n) {
    g_groups.counts.push_back(n);
    for (uint32_t i = 0; i < n; ++i) {
        g_groups.flags.push_back(r[i].flags);
        trace_plane(c, s, &r[i], &h[i], false);
    }
}
void any_hit(void* c, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h) { trace_plane(c, s, r, h, true); }
void any_group(void* c, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h, uint32_t n) {
    g_groups.counts.push_back(n);
    for (uint32_t i = 0; i < n; ++i) {
        g_groups.flags.push_back(r[i].flags);
        trace_plane(c, s, &r[i], &h[i], true);
    }
}

struct Installed_Services {
    Lmk_Host_Services services{};
    const Lmk_Host_Services* previous = lmk_host_services;
    explicit Installed_Services(Recorder* recorder) {
        services.version = LMK_HOST_SERVICES_VERSION;
        services.struct_size = sizeof(Lmk_Host_Services);
        services.context = recorder;
        services.intersect_closest = &closest;
        services.intersect_any = &any_hit;
        lmk_host_services = &services;
    }
    ~Installed_Services() { lmk_host_services = previous; }
};

}  // namespace

TEST(prelude_raytracing, closest_and_any_hit_through_the_services) {
    Recorder recorder;
    Installed_Services installed(&recorder);
    Fake_Structure structure;
    BindlessResource slots[2] = {{0}, BindlessResource{uint64_t(uintptr_t(&structure))}};
    ResourceDescriptorHeap_t heap(slots);
    instance_acceleration_structure accel = heap[1];

    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    ray r(float3(0.0f, 2.0f, 0.0f), float3(0.0f, -2.0f, 0.0f), 0.001f, 100.0f);
    intersection_result<triangle_data, instancing> hit = isect.intersect(r, accel);
    EXPECT_EQ(hit.type, intersection_type::triangle);
    EXPECT_EQ(hit.distance, 2.0f);  // in units of the (unnormalised) direction
    EXPECT_EQ(hit.primitive_id, 5u);
    EXPECT_EQ(hit.geometry_id, 2u);
    EXPECT_EQ(hit.instance_id, 9u);
    EXPECT_EQ(hit.triangle_barycentric_coord.x, 0.25f);
    EXPECT_EQ(hit.triangle_barycentric_coord.y, 0.5f);
    EXPECT_TRUE(hit.triangle_front_facing);
    EXPECT_EQ(recorder.closest_calls, 1);
    EXPECT_EQ(recorder.last_structure, &structure);
    EXPECT_EQ(recorder.last.mask, 0xFFu);
    EXPECT_EQ(recorder.last.flags, 0u);
    EXPECT_EQ(recorder.last.min_distance, 0.001f);
    EXPECT_EQ(recorder.last.direction[1], -2.0f);

    // The opaque any-hit query of shadow rays.
    intersector<triangle_data, instancing> shadow;
    shadow.accept_any_intersection(true);
    shadow.force_opacity(forced_opacity::opaque);
    shadow.set_triangle_cull_mode(triangle_cull_mode::back);
    EXPECT_EQ(shadow.intersect(r, accel, 0x3u).type, intersection_type::triangle);
    EXPECT_EQ(recorder.any_calls, 1);
    EXPECT_EQ(recorder.last.flags, LMK_RAY_ACCEPT_ANY_HIT | LMK_RAY_FORCE_OPAQUE | LMK_RAY_CULL_BACK);
    EXPECT_EQ(recorder.last.mask, 0x3u);

    // Too short a ray misses.
    ray short_ray(float3(0.0f, 2.0f, 0.0f), float3(0.0f, -1.0f, 0.0f), 0.0f, 3.0f);
    EXPECT_EQ(isect.intersect(short_ray, accel).type, intersection_type::none);
}

TEST(prelude_raytracing, box_and_curve_hits_keep_their_kind) {
    Recorder recorder;
    Installed_Services installed(&recorder);
    struct Case {
        uint32_t host_type;
        intersection_type type;
        float curve_parameter;  // the host's u, for curves only
    };
    const Case cases[] = {
        {LMK_HIT_BOUNDING_BOX, intersection_type::bounding_box, 0.0f},
        {LMK_HIT_CURVE, intersection_type::curve, 0.25f},
        {7u, intersection_type::none, 0.0f},  // a kind this prelude does not know: no hit
    };
    for (const Case& c : cases) {
        Fake_Structure structure;
        structure.hit_type = c.host_type;
        intersector<triangle_data, instancing> isect;
        ray r(float3(0.0f, 2.0f, 0.0f), float3(0.0f, -1.0f, 0.0f));
        intersection_result<triangle_data, instancing> hit = isect.intersect(r, instance_acceleration_structure{&structure});
        EXPECT_EQ(hit.type, c.type) << c.host_type;
        if (c.type == intersection_type::none) continue;
        EXPECT_EQ(hit.distance, 4.0f);
        EXPECT_EQ(hit.primitive_id, 5u);
        EXPECT_EQ(hit.geometry_id, 2u);
        EXPECT_EQ(hit.instance_id, 9u);
        EXPECT_EQ(hit.curve_parameter, c.curve_parameter);
        // Barycentrics and facing belong to triangles.
        EXPECT_EQ(hit.triangle_barycentric_coord.x, 0.0f);
        EXPECT_EQ(hit.triangle_barycentric_coord.y, 0.0f);
        EXPECT_FALSE(hit.triangle_front_facing);
    }
}

TEST(prelude_raytracing, queries_miss_without_services_or_structure) {
    Fake_Structure structure;
    instance_acceleration_structure accel{&structure};
    intersector<triangle_data, instancing> isect;
    ray r(float3(0.0f), float3(0.0f, -1.0f, 0.0f));

    ASSERT_EQ(lmk_host_services, nullptr);  // nothing installed
    EXPECT_EQ(isect.intersect(r, accel).type, intersection_type::none);

    Recorder recorder;
    Installed_Services installed(&recorder);
    Fake_Structure dead;
    dead.kind = LMK_OBJECT_KIND_DEAD;
    EXPECT_EQ(isect.intersect(r, instance_acceleration_structure{&dead}).type, intersection_type::none);
    EXPECT_EQ(isect.intersect(r, instance_acceleration_structure{nullptr}).type, intersection_type::none);
    EXPECT_EQ(recorder.closest_calls, 0);

    installed.services.intersect_closest = nullptr;
    EXPECT_EQ(isect.intersect(r, accel).type, intersection_type::none);
    EXPECT_EQ(isect.intersect(r, accel).type, intersection_type::none);
    EXPECT_EQ(recorder.closest_calls, 0);
}

TEST(prelude_raytracing, a_group_query_answers_each_ray_as_alone) {
    Recorder recorder;
    Installed_Services installed(&recorder);
    Fake_Structure structure;
    instance_acceleration_structure accel{&structure};
    intersector<triangle_data, instancing> isect;
    // Rays from heights 0..99 straight down to the plane y = -2, every third
    // one too short to reach it: 100 rays go to the host in groups of 64 and 36.
    std::vector<ray> rays;
    for (int i = 0; i < 100; ++i)
        rays.push_back(ray(float3(0.0f, float(i), 0.0f), float3(0.0f, -1.0f, 0.0f), 0.0f,
                           i % 3 == 0 ? 1.0f : 1000.0f));
    auto check = [&](const std::vector<intersection_result<triangle_data, instancing>>& found) {
        for (int i = 0; i < 100; ++i) {
            intersection_result<triangle_data, instancing> alone = isect.intersect(rays[i], accel);
            EXPECT_EQ(found[i].type, alone.type) << i;
            EXPECT_EQ(found[i].distance, alone.distance) << i;
            EXPECT_EQ(found[i].instance_id, alone.instance_id) << i;
            EXPECT_EQ(found[i].type, i % 3 == 0 ? intersection_type::none : intersection_type::triangle) << i;
        }
    };
    // Without the group service the rays go one by one.
    std::vector<intersection_result<triangle_data, instancing>> found(100);
    isect.intersect_group(rays.data(), found.data(), 100u, accel, true);
    EXPECT_EQ(recorder.closest_calls, 100);
    check(found);

    g_groups = {};
    installed.services.intersect_closest_group = &closest_group;
    std::vector<intersection_result<triangle_data, instancing>> grouped(100);
    isect.intersect_group(rays.data(), grouped.data(), 100u, accel, true);
    EXPECT_EQ(g_groups.counts, (std::vector<uint32_t>{64u, 36u}));
    for (uint32_t f : g_groups.flags) EXPECT_EQ(f, LMK_RAY_COHERENT);
    check(grouped);
    // The same with the rays and results where the caller keeps them: each
    // ray asked for once and each result handed over once, in order, a whole
    // group's rays before its results. A caller that does not read the facing
    // tells the host so.
    g_groups = {};
    isect.report_front_facing(false);
    std::vector<int> events;  // ray i asked: i; result i taken: -1 - i
    std::vector<intersection_result<triangle_data, instancing>> taken(100);
    isect.intersect_each(
        100u, accel, true,
        [&](uint i) {
            events.push_back(int(i));
            return rays[i];
        },
        [&](uint i, const intersection_result<triangle_data, instancing>& result) {
            events.push_back(-1 - int(i));
            taken[i] = result;
        });
    std::vector<int> expected;
    for (int first : {0, 64}) {
        const int end = first == 0 ? 64 : 100;
        for (int i = first; i < end; ++i) expected.push_back(i);
        for (int i = first; i < end; ++i) expected.push_back(-1 - i);
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(g_groups.counts, (std::vector<uint32_t>{64u, 36u}));
    for (uint32_t f : g_groups.flags) EXPECT_EQ(f, LMK_RAY_COHERENT | LMK_RAY_SKIP_FACING);
    check(taken);
    isect.report_front_facing(true);
    // A table from a host that predates the group service is not read past
    // its end.
    installed.services.struct_size = offsetof(Lmk_Host_Services, intersect_closest_group);
    isect.intersect_group(rays.data(), grouped.data(), 100u, accel, false);
    EXPECT_EQ(g_groups.counts.size(), 2u);

    // Any-hit queries: one by one without the any-hit group service (or with
    // a table that ends before it), as groups with it.
    installed.services.struct_size = sizeof(Lmk_Host_Services);
    intersector<triangle_data, instancing> any;
    any.accept_any_intersection(true);
    std::vector<intersection_result<triangle_data, instancing>> free(100);
    any.intersect_group(rays.data(), free.data(), 100u, accel, false);
    EXPECT_EQ(g_groups.counts.size(), 2u);
    EXPECT_EQ(recorder.any_calls, 100);
    installed.services.intersect_any_group = &any_group;
    installed.services.struct_size = offsetof(Lmk_Host_Services, intersect_any_group);
    any.intersect_group(rays.data(), free.data(), 100u, accel, false);
    EXPECT_EQ(g_groups.counts.size(), 2u);
    EXPECT_EQ(recorder.any_calls, 200);
    installed.services.struct_size = sizeof(Lmk_Host_Services);
    g_groups = {};
    std::vector<intersection_result<triangle_data, instancing>> any_grouped(100);
    any.intersect_group(rays.data(), any_grouped.data(), 100u, accel, false);
    EXPECT_EQ(g_groups.counts, (std::vector<uint32_t>{64u, 36u}));
    for (uint32_t f : g_groups.flags) EXPECT_EQ(f, LMK_RAY_ACCEPT_ANY_HIT);
    EXPECT_EQ(recorder.any_calls, 300);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(any_grouped[i].type, free[i].type) << i;
        EXPECT_EQ(any_grouped[i].type, i % 3 == 0 ? intersection_type::none : intersection_type::triangle) << i;
    }
}
