// Ray queries through the shading prelude against acceleration structures
// built on both build roads, checked against a brute-force reference.

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "accel_query_kernels.h"
#include "accel_test_scene.h"
#include "rhi/acceleration_structure.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/shader_cpu.h"
#include "rhi_test_util.h"

using namespace rhi;
using accel_test::Mesh;
using accel_test::Ref_Instance;

namespace {

struct rhi_accel_query : ::testing::TestWithParam<Device_Family> {
    Device device;
    Queue queue;
    Cmd_Pool pool;
    Compute_Pipeline trace;

    void SetUp() override {
        ASSERT_TRUE(_create_device(&device, GetParam()));
        queue = create_queue(&device);
        ASSERT_NE(queue.queue, nullptr);
        ASSERT_EQ(create_cmd_pool(&device, &pool), 0u);
        ASSERT_EQ(create_compute_pipeline_from_entry(&device, lmk_entry__accel_test_trace, "trace", &trace),
                  Pipeline_Error::None);
        accel_test_install_services(ray_query_host_services());
    }
    void TearDown() override {
        accel_test_install_services(nullptr);
        destroy_compute_pipeline(&trace);
        destroy_cmd_pool(&pool);
        _destroy_queue(&queue);
        _destroy_device(&device);
    }

    // Traces every ray with the dialect kernel (recorded after whatever the
    // command buffer already holds) and waits.
    void record_trace(_Cmd_Buffer* cmd, const TLAS& tlas, const Gpu_Heap& io, uint32_t count, bool any_hit,
                      uint32_t cull) {
        Accel_Query_Params params{};
        params.count = count;
        params.tlas_slot = tlas.slot;
        params.any_hit = any_hit ? 1u : 0u;
        params.cull = cull;
        params.rays = gpu_heap_range(io).address;
        params.hits = params.rays + (uint64_t)count * sizeof(Accel_Query_Ray);
        cmd_begin_compute_pass(cmd, "trace");
        cmd_set_compute_pipeline(cmd, trace);
        cmd_dispatch_with_constants(cmd, params, 64, (count + 63) / 64, 1);
        cmd_end_compute_pass(cmd);
    }
};

struct Scene {
    std::vector<Mesh> meshes;
    std::vector<Ref_Instance> ref;
    std::vector<Instance_Desc> instances;
    std::vector<BLAS> blas;
    Gpu_Heap geometry;
};

// Three meshes (two sub-meshes with 32-bit indices; 16-bit indices with a
// padded vertex stride; one plain) instanced eight times with rotations,
// scales, a mirror, an instance without geometry, a masked-out instance and
// one behind mask bit 1.
Scene make_scene(Device* device, std::mt19937& rng) {
    Scene s;
    s.meshes.push_back(accel_test::random_mesh(rng, 160, 0.35f, 3, false, {100, 60}));
    s.meshes.push_back(accel_test::random_mesh(rng, 120, 0.4f, 4, true, {120}));
    s.meshes.push_back(accel_test::random_mesh(rng, 80, 0.5f, 3, false, {80}));
    EXPECT_FALSE(create_gpu_heap(device, 1 << 20, Heap_Kind::Upload, &s.geometry));
    uint64_t offset = 4096;  // the geometry does not start at the heap's start
    for (size_t m = 0; m < s.meshes.size(); ++m) {
        std::vector<Geometry_Desc> geometries;
        offset = accel_test::upload_mesh(s.geometry, offset, s.meshes[m], &geometries);
        BLAS b;
        BLAS_Desc desc{geometries, BLAS_FLAG_PREFER_FAST_INTERSECTION};
        EXPECT_EQ(create_blas(device, desc, &b), 0u);
        blas_set_label(&b, "BLAS_" + std::to_string(m));
        s.blas.push_back(b);
    }
    struct Placement {
        int mesh;  // -1: no geometry
        float scale;
        float x, y;
        uint8_t mask;
    };
    const Placement placements[] = {
        {0, 1.0f, -3, -1.5f, 0xFF}, {1, 0.8f, 0, -1.5f, 0xFF}, {0, -1.2f, 3, -1.5f, 0xFF},
        {2, 1.0f, -3, 1.5f, 0xFF},  {-1, 1.0f, 0, 0, 0xFF},    {1, 1.0f, 0, 1.5f, 0x00},
        {2, 0.9f, 3, 1.5f, 0x02},   {0, 0.7f, 0, 0.2f, 0xFF},
    };
    for (uint32_t i = 0; i < 8; ++i) {
        const Placement& p = placements[i];
        Ref_Instance r;
        const float translation[3] = {p.x, p.y, 0.0f};
        accel_test::random_transform(rng, p.scale, translation, r.transform);
        r.mask = p.mask;
        r.mesh = p.mesh >= 0 ? &s.meshes[p.mesh] : nullptr;
        Instance_Desc in;
        std::memcpy(in.transform, r.transform, sizeof in.transform);
        in.user_id = i;
        in.mask = p.mask;
        in.flags = INSTANCE_FLAG_OPAQUE;
        if (p.mesh >= 0) in.blas = s.blas[p.mesh];
        // What the reference sees: an instance without geometry or mask adds nothing.
        if (p.mask == 0) r.mesh = nullptr;
        s.ref.push_back(r);
        s.instances.push_back(in);
    }
    return s;
}

void destroy_scene(Scene* s) {
    for (BLAS& b : s->blas) _destroy_blas(&b);
    destroy_gpu_heap(&s->geometry);
}

struct Ray_Set {
    std::vector<Accel_Query_Ray> rays;
    std::vector<accel_test::Ref_Hit> ref;
};

// Rays from around the scene towards points inside it, some short, some with
// mask 0xFD (skipping the instance behind bit 1), a few pointing away.
Ray_Set make_rays(const Scene& s, std::mt19937& rng, uint32_t count) {
    std::uniform_real_distribution<float> box(-1.0f, 1.0f), unit(0.0f, 1.0f);
    Ray_Set set;
    for (uint32_t i = 0; i < count; ++i) {
        Accel_Query_Ray r{};
        float o[3] = {box(rng) * 6.0f, box(rng) * 5.0f, (unit(rng) < 0.5f ? -1.0f : 1.0f) * (3.0f + unit(rng) * 3.0f)};
        float target[3] = {box(rng) * 4.5f, box(rng) * 3.0f, box(rng)};
        for (int k = 0; k < 3; ++k) {
            r.origin[k] = o[k];
            r.direction[k] = (target[k] - o[k]) * (0.5f + unit(rng));  // not normalised
        }
        if (i % 17 == 0)
            for (float& d : r.direction) d = -d;
        r.min_distance = i % 5 == 0 ? 0.3f : 0.0f;
        r.max_distance = i % 7 == 0 ? 0.8f : INFINITY;
        r.mask = i % 3 == 0 ? 0xFDu : 0xFFu;
        const double od[3] = {r.origin[0], r.origin[1], r.origin[2]};
        const double dd[3] = {r.direction[0], r.direction[1], r.direction[2]};
        set.rays.push_back(r);
        set.ref.push_back(accel_test::reference_trace(s.ref, od, dd, r.min_distance, r.max_distance, r.mask));
    }
    return set;
}

TEST_P(rhi_accel_query, closest_and_any_hit_agree_with_brute_force) {
    std::mt19937 rng(1234u + (uint32_t)GetParam());
    Scene scene = make_scene(&device, rng);
    const uint32_t count = 4000;
    Ray_Set set = make_rays(scene, rng, count);

    TLAS tlas;
    ASSERT_EQ(create_tlas(&device, 64, &tlas), 0u);
    tlas_set_label(&tlas, "Scene_TLAS");
    Gpu_Heap io;
    ASSERT_FALSE(create_gpu_heap(&device, (uint64_t)count * (sizeof(Accel_Query_Ray) + sizeof(Accel_Query_Hit)),
                                 Heap_Kind::Upload, &io));
    Heap_Mapping map = gpu_heap_cpu_range(io);
    std::memcpy(map.bytes, set.rays.data(), set.rays.size() * sizeof(Accel_Query_Ray));
    const Accel_Query_Hit* hits = (const Accel_Query_Hit*)(map.bytes + (size_t)count * sizeof(Accel_Query_Ray));

    // Builds and both queries in one command buffer: the builds come first in
    // queue order (or have already run on the legacy road).
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    for (BLAS& b : scene.blas) cmd_build_blas(&cmd, &b);
    cmd_barrier(&cmd);
    cmd_build_tlas(&cmd, &tlas, scene.instances.data(), (uint32_t)scene.instances.size());
    cmd_barrier(&cmd);
    const bool legacy = GetParam() == Device_Family::Legacy;
    EXPECT_EQ(acceleration_structure_is_built(tlas.structure), legacy);
    record_trace(&cmd, tlas, io, count, false, 0);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    EXPECT_TRUE(acceleration_structure_is_built(tlas.structure));

    uint32_t compared = 0, hit_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const accel_test::Ref_Hit& ref = set.ref[i];
        if (ref.ambiguous) continue;
        ++compared;
        const Accel_Query_Hit& h = hits[i];
        ASSERT_EQ(h.type, ref.hit ? 1u : 0u) << "ray " << i;
        if (!ref.hit) continue;
        ++hit_count;
        EXPECT_EQ(h.instance_id, ref.instance) << "ray " << i;
        EXPECT_EQ(h.geometry_id, ref.geometry) << "ray " << i;
        EXPECT_EQ(h.primitive_id, ref.primitive) << "ray " << i;
        EXPECT_NEAR(h.distance, ref.t, 2e-4 * std::max(1.0, ref.t)) << "ray " << i;
        EXPECT_NEAR(h.u, ref.u, 2e-3) << "ray " << i;
        EXPECT_NEAR(h.v, ref.v, 2e-3) << "ray " << i;
        EXPECT_EQ(h.front_facing != 0, ref.front) << "ray " << i;
    }
    EXPECT_GT(compared, count * 9 / 10);
    EXPECT_GT(hit_count, count / 4);
    EXPECT_LT(hit_count, compared);

    // Opaque any-hit: whether something lies on the ray.
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    record_trace(&cmd, tlas, io, count, true, 0);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    for (uint32_t i = 0; i < count; ++i) {
        if (set.ref[i].ambiguous) continue;
        ASSERT_EQ(hits[i].type, set.ref[i].hit ? 1u : 0u) << "any-hit ray " << i;
    }

    cmd_pool_reset(&pool);
    _destroy_tlas(&tlas);
    destroy_gpu_heap(&io);
    destroy_scene(&scene);
}

INSTANTIATE_TEST_SUITE_P(roads, rhi_accel_query, ::testing::Values(Device_Family::Apple9, Device_Family::Legacy),
                         [](const ::testing::TestParamInfo<Device_Family>& info) {
                             return info.param == Device_Family::Apple9 ? std::string("recorded")
                                                                        : std::string("legacy");
                         });

}  // namespace
