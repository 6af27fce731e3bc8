// Acceleration structures: geometry resolution through the buffer registry,
// sizes, the instance buffer, labels, the bindless slot, residency, both build
// roads, and the host side of the ray query.

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accel_test_scene.h"
#include "logging/logger.h"
#include "rhi/acceleration_structure.h"
#include "rhi/rhi_internal.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/residency_set.h"
#include "rhi_test_util.h"
#include "support/address_space.h"

using namespace rhi;

namespace {

struct rhi_accel : rhi_test::Device_Fixture {
    // A unit right triangle (0,0,0) (1,0,0) (0,1,0) and a second one at z = -1
    // (offset 0 of the heap), followed by indices at offset 256.
    Gpu_Heap heap;
    void SetUp() override {
        rhi_test::Device_Fixture::SetUp();
        heap = make_heap(4096);
        Heap_Mapping map = gpu_heap_cpu_range(heap);
        const float v[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, -1, 1, 0, -1, 0, 1, -1};
        std::memcpy(map.bytes + 512, v, sizeof v);
        const uint32_t i32[] = {0, 1, 2, 3, 4, 5};
        std::memcpy(map.bytes + 256, i32, sizeof i32);
    }
    void TearDown() override {
        destroy_gpu_heap(&heap);
        rhi_test::Device_Fixture::TearDown();
    }
    u64 base() const { return gpu_heap_range(heap).address; }
    Geometry_Desc triangles(u64 index_offset = 256, u64 triangle_count = 2, Index_Type type = Index_Type::U32) {
        Geometry_Desc g;
        g.triangles.vertex_address = base() + 512;
        g.triangles.vertex_bytes = 6 * 12;
        g.triangles.vertex_stride = 12;
        g.triangles.vertex_count = 6;
        g.triangles.index_address = index_offset ? base() + index_offset : 0;
        g.triangles.index_bytes = index_offset ? triangle_count * 3 * (type == Index_Type::U16 ? 2 : 4) : 0;
        g.triangles.index_type = type;
        g.triangles.triangle_count = triangle_count;
        return g;
    }
    BLAS make_blas(std::vector<Geometry_Desc> geometries, u32 expected = 0) {
        BLAS b;
        EXPECT_EQ(create_blas(&device, BLAS_Desc{geometries, BLAS_FLAG_PREFER_FAST_INTERSECTION}, &b), expected);
        return b;
    }
    // Builds the BLAS and a TLAS over `instances` with one command buffer.
    void build(std::vector<BLAS*> blas, TLAS* tlas, const std::vector<Instance_Desc>& instances) {
        _Cmd_Buffer cmd;
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        for (BLAS* b : blas) cmd_build_blas(&cmd, b);
        if (tlas) cmd_build_tlas(&cmd, tlas, instances.data(), (u32)instances.size());
        cmd_buffer_end(&cmd);
        queue_submit_and_wait(&queue, &cmd);
    }
    static Lmk_Ray_Hit trace(const TLAS& tlas, float x, float y, float z_origin = 5.0f, u32 flags = 0,
                             u32 mask = 0xFF, bool any = false) {
        Lmk_Ray_Desc ray = {{x, y, z_origin}, 0.0f, {0, 0, z_origin > 0 ? -1.0f : 1.0f}, INFINITY, mask, flags};
        Lmk_Ray_Hit hit = {};
        const Lmk_Host_Services* s = ray_query_host_services();
        (any ? s->intersect_any : s->intersect_closest)(s->context, tlas.structure, &ray, &hit);
        return hit;
    }
};

Instance_Desc instance(const BLAS& blas, float tx = 0, float ty = 0, float tz = 0) {
    Instance_Desc in;
    in.transform[0][3] = tx;
    in.transform[1][3] = ty;
    in.transform[2][3] = tz;
    in.blas = blas;
    return in;
}

TEST_F(rhi_accel, geometry_ranges_resolve_to_their_heap_and_offset) {
    // A second heap first in the registry shows the lookup is by range.
    Gpu_Heap other = make_heap(1024);
    BLAS b = make_blas({triangles(), triangles(0, 2)});
    ASSERT_NE(b.structure, nullptr);
    ASSERT_EQ(b.descriptor->geometries.size(), 2u);
    const Geometry_Source& g = b.descriptor->geometries[0];
    Heap_Mapping map = gpu_heap_cpu_range(heap);
    EXPECT_EQ(g.buffers[0], heap.buffer);
    EXPECT_EQ(g.primary, map.bytes + 512);
    EXPECT_EQ(g.primary_bytes, 72u);
    EXPECT_EQ(g.buffers[1], heap.buffer);
    EXPECT_EQ(g.index, map.bytes + 256);
    EXPECT_EQ(g.count, 2u);
    // Without an index range the geometry is not indexed.
    EXPECT_EQ(b.descriptor->geometries[1].index, nullptr);
    EXPECT_EQ(b.scratch_buffer->label, "BLAS_Build_Scratch_Buffer");
    EXPECT_TRUE(b.scratch_buffer->private_storage);
    for (const Buffer_Registry_Entry& e : device.buffer_registry) EXPECT_NE(e.buffer, b.scratch_buffer);
    EXPECT_GT(acceleration_structure_size(b.structure), 0u);
    EXPECT_FALSE(acceleration_structure_is_built(b.structure));
    destroy_blas(&b);
    EXPECT_EQ(b.structure, nullptr);
    EXPECT_EQ(b.descriptor, nullptr);
    destroy_gpu_heap(&other);
}

TEST_F(rhi_accel, ranges_outside_every_heap_are_refused) {
    float loose[18] = {};
    struct Case {
        const char* name;
        u64 vertex_address, vertex_bytes, index_address, index_bytes;
    };
    const Case cases[] = {
        {"vertices in host memory", (u64)(uintptr_t)loose, sizeof loose, 0, 0},
        {"vertices past the heap end", base() + 4000, 200, 0, 0},
        {"indices outside every heap", base() + 512, 72, 0x1000, 24},
        {"indices past the heap end", base() + 512, 72, base() + 4090, 24},
    };
    logging::Log_Config config;
    config.options = 0x03;  // level and category only
    logging::set_config_for_tests(config);
    for (const Case& c : cases) {
        Geometry_Desc g = triangles();
        g.triangles.vertex_address = c.vertex_address;
        g.triangles.vertex_bytes = c.vertex_bytes;
        g.triangles.index_address = c.index_address;
        g.triangles.index_bytes = c.index_bytes;
        BLAS b;
        b.structure = (Accel_Object*)&b;  // filled: must come back empty
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(create_blas(&device, BLAS_Desc{{&g, 1}, 0}, &b), 1u) << c.name;
        std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[ERROR] [RHI     ] Acceleration structure geometry 0: "), std::string::npos) << log;
        EXPECT_EQ(b.structure, nullptr) << c.name;
        EXPECT_EQ(b.scratch_buffer, nullptr) << c.name;
    }
    // A described size no memory can hold: the scratch buffer cannot be made.
    Geometry_Desc huge = triangles();
    huge.triangles.triangle_count = 1ull << 60;
    BLAS b;
    EXPECT_EQ(create_blas(&device, BLAS_Desc{{&huge, 1}, 0}, &b), 2u);
    EXPECT_EQ(b.structure, nullptr);
}

// Under an address-space limit (`ulimit -v`): structures need little more
// than their own memory (the ray-tracing device asks for no 128 MiB cache),
// a structure the memory cannot hold is refused, and after such a refusal
// the next structure is made, built, hit and released (a device whose
// creation half failed once left locks that made a later release spin for
// ever). Run in a child process whose limit is set from what it holds.
TEST_F(rhi_accel, structures_under_an_address_space_limit_are_made_or_refused_and_released) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        alarm(120);  // a release that spins ends the child (and fails the test)
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        auto spare = [&](rlim_t kib) {
            const rlimit r{(lmk_test::address_space_kib() + kib) * 1024, old.rlim_max};
            setrlimit(RLIMIT_AS, &r);
        };
        int failures = 0;
        auto make_build_hit_release = [&] {
            BLAS blas;
            TLAS tlas;
            const std::vector<Geometry_Desc> geometries{triangles()};
            if (create_blas(&device, BLAS_Desc{geometries, BLAS_FLAG_PREFER_FAST_INTERSECTION}, &blas) != 0 ||
                create_tlas(&device, 4, &tlas) != 0) {
                destroy_blas(&blas);
                return false;
            }
            build({&blas}, &tlas, {instance(blas)});
            const bool hit = trace(tlas, 0.25f, 0.25f).type == LMK_HIT_TRIANGLE;
            _destroy_tlas(&tlas);
            destroy_blas(&blas);
            return hit;
        };
        spare(96 * 1024);
        if (!make_build_hit_release()) failures |= 1;
        spare(128);
        TLAS refused;
        if (create_tlas(&device, 4, &refused) == 0) {
            _destroy_tlas(&refused);
            failures |= 2;
        }
        setrlimit(RLIMIT_AS, &old);
        if (!make_build_hit_release()) failures |= 4;
        std::exit(failures);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The ray-tracing library's worker threads start with the first structure.
// When memory is short there, a worker that cannot start refuses that
// structure (it used to end the process from the worker); once memory is
// back, the next structure is made, built and hit. The limits leave room for
// none, some or all of the workers.
TEST_F(rhi_accel, a_structure_whose_ray_workers_cannot_start_is_refused_and_the_next_is_made) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The address sanitizer maps a signal stack for every thread that starts
    // and ends the process when it cannot: here threads start with no memory
    // to spare, so the child (started anew, reading its options) goes without.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string kept = options ? options : "";
    setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "use_sigaltstack=0").c_str(), 1);
    struct Restore {
        std::string value;
        bool had;
        ~Restore() { had ? (void)setenv("ASAN_OPTIONS", value.c_str(), 1) : (void)unsetenv("ASAN_OPTIONS"); }
    } restore{kept, options != nullptr};
#endif
#endif
    for (const rlim_t spare_kib : {rlim_t(256), rlim_t(16 * 1024), rlim_t(40 * 1024)}) {
        auto child = [&] {
            alarm(120);
            rlimit old{};
            getrlimit(RLIMIT_AS, &old);
            const rlimit low{(lmk_test::address_space_kib() + spare_kib) * 1024, old.rlim_max};
            setrlimit(RLIMIT_AS, &low);
            BLAS first;
            const std::vector<Geometry_Desc> geometries{triangles()};
            if (create_blas(&device, BLAS_Desc{geometries, BLAS_FLAG_PREFER_FAST_INTERSECTION}, &first) == 0)
                destroy_blas(&first);
            setrlimit(RLIMIT_AS, &old);
            BLAS blas;
            TLAS tlas;
            if (create_blas(&device, BLAS_Desc{geometries, BLAS_FLAG_PREFER_FAST_INTERSECTION}, &blas) != 0 ||
                create_tlas(&device, 4, &tlas) != 0)
                std::exit(1);
            build({&blas}, &tlas, {instance(blas)});
            const bool hit = trace(tlas, 0.25f, 0.25f).type == LMK_HIT_TRIANGLE;
            _destroy_tlas(&tlas);
            destroy_blas(&blas);
            std::exit(hit ? 0 : 2);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << spare_kib << " KiB spare";
    }
}

TEST_F(rhi_accel, tlas_sizes_instance_buffer_and_floors) {
    struct Case {
        u32 instances;
        u64 instance_buffer;
        u64 at_least;
    };
    const Case cases[] = {
        {10, 640, 655360}, {2, 256, 131072}, {0, 256, 65536}, {1, 256, 65536}, {65536, 4194304, 65536},
    };
    for (const Case& c : cases) {
        TLAS t;
        ASSERT_EQ(create_tlas(&device, c.instances, &t), 0u);
        EXPECT_EQ(t.max_instances, c.instances);
        EXPECT_EQ(t.device, &device);
        EXPECT_EQ(t.instance_buffer->length, c.instance_buffer) << c.instances;
        EXPECT_FALSE(t.instance_buffer->private_storage);
        EXPECT_EQ(t.instance_buffer->label, "TLAS_Instance_Buffer");
        EXPECT_GE(acceleration_structure_size(t.structure), c.at_least) << c.instances;
        EXPECT_GE(t.scratch_buffer->length, c.at_least) << c.instances;
        EXPECT_TRUE(t.scratch_buffer->private_storage);
        EXPECT_EQ(t.scratch_buffer->label, "TLAS_Build_Scratch_Buffer");
        _destroy_tlas(&t);
        EXPECT_EQ(t.structure, nullptr);
    }
    // The 32-bit floor wraps at 65,536 instances: 10 instances get 655,360
    // bytes, 65,536 instances only what the content needs.
    TLAS ten, wrap;
    ASSERT_EQ(create_tlas(&device, 10, &ten), 0u);
    ASSERT_EQ(create_tlas(&device, 65536, &wrap), 0u);
    EXPECT_EQ(acceleration_structure_size(ten.structure), 655360u);
    EXPECT_LT(acceleration_structure_size(wrap.structure), 65536ull * 65536ull);
    _destroy_tlas(&wrap);
    _destroy_tlas(&ten);
}

TEST_F(rhi_accel, instance_buffer_records) {
    BLAS a = make_blas({triangles()}), b = make_blas({triangles(0, 2)});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 8, &t), 0u);
    std::vector<Instance_Desc> in(5);
    in[0] = instance(a, 1, 2, 3);
    in[0].transform[0][1] = 0.5f;  // row 0, column 1
    in[0].transform[2][0] = -2.0f; // row 2, column 0
    in[0].flags = 3;
    in[0].mask = 0x7;
    in[0].intersection_function_table_offset = 9;
    in[1] = instance(BLAS{});  // no structure
    in[1].flags = 1;
    in[2] = instance(b);
    in[2].flags = 2;
    in[3] = instance(a);
    in[4] = instance(b);
    build({&a, &b}, &t, in);
    EXPECT_EQ(tlas_instanced_structure_count(t), 2u);

    const Instance_Descriptor* d = (const Instance_Descriptor*)t.instance_buffer->contents;
    // Column-major 4 x 3: column j holds rows 0..2 of column j.
    const float expected[4][3] = {{1, 0, -2}, {0.5f, 1, 0}, {0, 0, 1}, {1, 2, 3}};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_EQ(d[0].transform[c][r], expected[c][r]) << c << "," << r;
    struct Expect {
        u32 options, mask, offset, index;
    };
    const Expect e[5] = {{5, 0x7, 9, 0}, {1, 0xFF, 0, 0}, {4, 0xFF, 0, 1}, {0, 0xFF, 0, 0}, {0, 0xFF, 0, 1}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d[i].options, e[i].options) << i;
        EXPECT_EQ(d[i].mask, e[i].mask) << i;
        EXPECT_EQ(d[i].intersection_function_table_offset, e[i].offset) << i;
        EXPECT_EQ(d[i].acceleration_structure_index, e[i].index) << i;
    }
    // Instances that share one structure all name index 0.
    std::vector<Instance_Desc> shared = {instance(b), instance(b, 5), instance(b, 10)};
    build({}, &t, shared);
    EXPECT_EQ(tlas_instanced_structure_count(t), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i].acceleration_structure_index, 0u);
    _destroy_tlas(&t);
    destroy_blas(&a);
    destroy_blas(&b);
}

TEST_F(rhi_accel, instances_beyond_capacity_mask_zero_and_missing_structures_are_left_out) {
    BLAS a = make_blas({triangles()});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 3, &t), 0u);
    // Instance 1 has no structure (its record names structure 0 but must not
    // be pointed at it), instance 2 mask 0, instance 3 beyond the capacity.
    std::vector<Instance_Desc> in = {instance(a, 0, 0), instance(BLAS{}, 10, 0), instance(a, 20, 0),
                                     instance(a, 30, 0)};
    in[2].mask = 0;
    build({&a}, &t, in);
    const u8 zero[64] = {};
    EXPECT_EQ(std::memcmp(t.instance_buffer->contents + 192, zero, 64), 0);  // fourth record never written
    EXPECT_EQ(trace(t, 0.25f, 0.25f).type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(trace(t, 10.25f, 0.25f).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 20.25f, 0.25f).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 30.25f, 0.25f).type, LMK_HIT_NONE);

    // Transforms without an inverse (a flattened axis, columns in one plane)
    // are left out: rays, one by one or as a coherent group, miss them
    // instead of reaching the structure through a broken inverse.
    in = {instance(a, 0, 0), instance(a, 10, 0), instance(a, 20, 0)};
    in[1].transform[2][2] = 0;
    const float dependent[3][4] = {{1, 2, 3, 20}, {5, 6, 7, 0}, {9, 10, 11, 0}};
    std::memcpy(in[2].transform, dependent, sizeof dependent);
    build({}, &t, in);
    EXPECT_EQ(trace(t, 0.25f, 0.25f).type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(trace(t, 10.25f, 0.25f).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 20.25f, 0.25f).type, LMK_HIT_NONE);
    std::vector<Lmk_Ray_Desc> group;
    const float xs[4] = {0.25f, 10.25f, 20.25f, 21.5f};
    for (int k = 0; k < 16; ++k)
        group.push_back({{xs[k % 4], 0.25f + 0.01f * float(k), 5}, 0, {0, 0, -1}, INFINITY, 0xFF, LMK_RAY_COHERENT});
    std::vector<Lmk_Ray_Hit> hits(group.size());
    const Lmk_Host_Services* s = ray_query_host_services();
    s->intersect_closest_group(s->context, t.structure, group.data(), hits.data(), u32(group.size()));
    for (size_t k = 0; k < group.size(); ++k)
        EXPECT_EQ(hits[k].type, k % 4 == 0 ? LMK_HIT_TRIANGLE : LMK_HIT_NONE) << "ray " << k;

    // Ray masks select instances by their mask bits.
    in = {instance(a, 0, 0), instance(a, 10, 0)};
    in[0].mask = 0x1;
    in[1].mask = 0x6;
    build({}, &t, in);
    EXPECT_EQ(trace(t, 0.25f, 0.25f, 5, 0, 0x1).type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(trace(t, 0.25f, 0.25f, 5, 0, 0x2).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 10.25f, 0.25f, 5, 0, 0x2).instance_id, 1u);
    EXPECT_EQ(trace(t, 10.25f, 0.25f, 5, 0, 0x1).type, LMK_HIT_NONE);
    _destroy_tlas(&t);
    destroy_blas(&a);
}

TEST_F(rhi_accel, hits_report_ids_distance_barycentrics_and_facing) {
    // Geometry 0: indexed triangles at z = 0 and z = -1; geometry 1: the same
    // vertices without indices, moved by the instance.
    BLAS b = make_blas({triangles(), triangles(0, 2)});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 4, &t), 0u);
    std::vector<Instance_Desc> in = {instance(b), instance(b, 10, 0, 0)};
    in[1].flags = INSTANCE_FLAG_DISABLE_TRIANGLE_CULLING;
    build({&b}, &t, in);
    ASSERT_TRUE(acceleration_structure_is_built(t.structure));

    Lmk_Ray_Hit h = trace(t, 0.25f, 0.5f);
    EXPECT_EQ(h.type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(h.instance_id, 0u);
    EXPECT_EQ(h.primitive_id, 0u);
    EXPECT_FLOAT_EQ(h.distance, 5.0f);
    EXPECT_FLOAT_EQ(h.u, 0.25f);
    EXPECT_FLOAT_EQ(h.v, 0.5f);
    // Seen from +z the vertices run counter-clockwise: the back face.
    EXPECT_EQ(h.front_facing, 0u);
    Lmk_Ray_Hit below = trace(t, 0.25f, 0.5f, -5.0f);
    EXPECT_EQ(below.primitive_id, 1u);  // the triangle at z = -1 comes first from below
    EXPECT_FLOAT_EQ(below.distance, 4.0f);
    EXPECT_EQ(below.front_facing, 1u);
    // Both geometries overlap exactly; one of them answers, with its own id.
    EXPECT_LT(h.geometry_id, 2u);

    // Culling: back faces skipped from above (the next surface is at z = -1,
    // also seen from its back), front faces skipped from below; instance 1
    // disables culling.
    EXPECT_EQ(trace(t, 0.25f, 0.5f, 5, LMK_RAY_CULL_BACK).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 0.25f, 0.5f, 5, LMK_RAY_CULL_FRONT).type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(trace(t, 0.25f, 0.5f, -5, LMK_RAY_CULL_FRONT).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 10.25f, 0.5f, 5, LMK_RAY_CULL_BACK).type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(trace(t, 10.25f, 0.5f, 5, LMK_RAY_CULL_BACK).instance_id, 1u);

    // Any hit; misses; rays that cannot hit.
    EXPECT_EQ(trace(t, 0.25f, 0.5f, 5, LMK_RAY_ACCEPT_ANY_HIT, 0xFF, true).type, LMK_HIT_TRIANGLE);
    EXPECT_EQ(trace(t, 0.75f, 0.75f, 5, LMK_RAY_ACCEPT_ANY_HIT, 0xFF, true).type, LMK_HIT_NONE);
    EXPECT_EQ(trace(t, 0.75f, 0.75f).type, LMK_HIT_NONE);
    const Lmk_Host_Services* s = ray_query_host_services();
    const float nan = std::nanf("");
    const Lmk_Ray_Desc bad[] = {
        {{nan, 0.25f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, 0},
        {{0.25f, 0.25f, 5}, 0, {0, 0, nan}, INFINITY, 0xFF, 0},
        {{0.25f, 0.25f, 5}, 6, {0, 0, -1}, 5, 0xFF, 0},     // empty interval
        {{0.25f, 0.25f, 5}, nan, {0, 0, -1}, 10, 0xFF, 0},  // NaN bound
        {{0.25f, 0.25f, 5}, 0, {0, 0, -1}, 4.5f, 0xFF, 0},  // too short
        {{0.25f, 0.25f, 5}, 0, {0, 0, -1}, INFINITY, 0, 0}, // mask 0
    };
    for (const Lmk_Ray_Desc& r : bad) {
        Lmk_Ray_Hit miss = {};
        s->intersect_closest(s->context, t.structure, &r, &miss);
        EXPECT_EQ(miss.type, LMK_HIT_NONE);
        s->intersect_any(s->context, t.structure, &r, &miss);
        EXPECT_EQ(miss.type, LMK_HIT_NONE);
    }
    // A negative minimum distance counts from the origin.
    Lmk_Ray_Desc negative = {{0.25f, 0.25f, 5}, -3, {0, 0, -1}, INFINITY, 0xFF, 0};
    Lmk_Ray_Hit neg = {};
    s->intersect_closest(s->context, t.structure, &negative, &neg);
    EXPECT_FLOAT_EQ(neg.distance, 5.0f);
    // The dead object and a structure that was never built miss.
    Lmk_Ray_Hit dead = {};
    s->intersect_closest(s->context, dead_slot_object(), &negative, &dead);
    EXPECT_EQ(dead.type, LMK_HIT_NONE);
    TLAS empty;
    ASSERT_EQ(create_tlas(&device, 1, &empty), 0u);
    EXPECT_EQ(trace(empty, 0.25f, 0.25f).type, LMK_HIT_NONE);
    _destroy_tlas(&empty);
    _destroy_tlas(&t);
    destroy_blas(&b);
}

TEST_F(rhi_accel, a_group_of_rays_gets_what_each_ray_gets_alone) {
    BLAS b = make_blas({triangles(), triangles(0, 2)});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 4, &t), 0u);
    std::vector<Instance_Desc> in = {instance(b), instance(b, 10, 0, 0)};
    in[1].flags = INSTANCE_FLAG_DISABLE_TRIANGLE_CULLING;
    build({&b}, &t, in);
    // Hits from both sides and both instances, misses, culled rays and rays
    // that cannot hit, mixed; more than one stream's worth of them.
    const float nan = std::nanf("");
    const Lmk_Ray_Desc kinds[] = {
        {{0.25f, 0.5f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, 0},
        {{0.25f, 0.5f, -5}, 0, {0, 0, 1}, INFINITY, 0xFF, LMK_RAY_COHERENT},
        {{10.25f, 0.5f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, LMK_RAY_CULL_BACK},
        {{0.25f, 0.5f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, LMK_RAY_CULL_BACK},
        {{0.75f, 0.75f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, 0},
        {{0.25f, 0.25f, 5}, 0, {0, 0, nan}, INFINITY, 0xFF, 0},
        {{0.25f, 0.25f, 5}, 0, {0, 0, -1}, 4.5f, 0xFF, 0},
        {{0.25f, 0.25f, 5}, -3, {0, 0, -1}, INFINITY, 0xFF, 0},
    };
    std::vector<Lmk_Ray_Desc> rays;
    for (int i = 0; i < 100; ++i) rays.push_back(kinds[(i * 5) % 8]);
    std::vector<Lmk_Ray_Hit> group(rays.size(), Lmk_Ray_Hit{});
    const Lmk_Host_Services* s = ray_query_host_services();
    ASSERT_NE(s->intersect_closest_group, nullptr);
    s->intersect_closest_group(s->context, t.structure, rays.data(), group.data(), (uint32_t)rays.size());
    int hits = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
        Lmk_Ray_Hit alone = {};
        s->intersect_closest(s->context, t.structure, &rays[i], &alone);
        EXPECT_EQ(std::memcmp(&alone, &group[i], sizeof alone), 0) << "ray " << i;
        hits += alone.type == LMK_HIT_TRIANGLE;
    }
    EXPECT_GT(hits, 30);
    EXPECT_LT(hits, 70);
    // Callers that do not read the facing get the same hits with it left 0;
    // culling still goes by it.
    std::vector<Lmk_Ray_Desc> unfaced = rays;
    for (Lmk_Ray_Desc& r : unfaced) r.flags |= LMK_RAY_SKIP_FACING;
    std::vector<Lmk_Ray_Hit> plain(rays.size(), Lmk_Ray_Hit{});
    s->intersect_closest_group(s->context, t.structure, unfaced.data(), plain.data(), (uint32_t)rays.size());
    for (size_t i = 0; i < rays.size(); ++i) {
        Lmk_Ray_Hit expected = group[i];
        expected.front_facing = 0;
        EXPECT_EQ(std::memcmp(&expected, &plain[i], sizeof expected), 0) << "ray " << i;
    }
    // The same rays as any-hit queries, as a group (in packets, culled rays
    // apart) and one by one.
    std::vector<Lmk_Ray_Desc> shadow = rays;
    for (Lmk_Ray_Desc& r : shadow) r.flags |= LMK_RAY_ACCEPT_ANY_HIT | LMK_RAY_FORCE_OPAQUE;
    std::vector<Lmk_Ray_Hit> blocked(shadow.size(), Lmk_Ray_Hit{});
    ASSERT_NE(s->intersect_any_group, nullptr);
    s->intersect_any_group(s->context, t.structure, shadow.data(), blocked.data(), (uint32_t)shadow.size());
    for (size_t i = 0; i < shadow.size(); ++i) {
        Lmk_Ray_Hit alone = {};
        s->intersect_any(s->context, t.structure, &shadow[i], &alone);
        EXPECT_EQ(blocked[i].type, alone.type) << "ray " << i;
        EXPECT_EQ(blocked[i].type, group[i].type) << "ray " << i;
    }
    // The dead object misses the whole group.
    std::vector<Lmk_Ray_Hit> dead(rays.size(), Lmk_Ray_Hit{});
    s->intersect_closest_group(s->context, dead_slot_object(), rays.data(), dead.data(), (uint32_t)rays.size());
    for (const Lmk_Ray_Hit& h : dead) EXPECT_EQ(h.type, LMK_HIT_NONE);
    s->intersect_any_group(s->context, dead_slot_object(), shadow.data(), dead.data(), (uint32_t)shadow.size());
    for (const Lmk_Ray_Hit& h : dead) EXPECT_EQ(h.type, LMK_HIT_NONE);
    _destroy_tlas(&t);
    destroy_blas(&b);
}

TEST_F(rhi_accel, bad_indices_and_short_index_data) {
    Heap_Mapping map = gpu_heap_cpu_range(heap);
    // 16-bit indices: triangle 0 names vertex 9 (beyond the 6 vertices) and
    // becomes degenerate; triangle 1 is fine; a third triangle is described
    // but its indices are not in the range.
    const uint16_t i16[] = {0, 1, 9, 3, 4, 5};
    std::memcpy(map.bytes + 1024, i16, sizeof i16);
    Geometry_Desc g = triangles(1024, 2, Index_Type::U16);
    g.triangles.triangle_count = 3;
    BLAS b = make_blas({g});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 1, &t), 0u);
    build({&b}, &t, {instance(b)});
    EXPECT_EQ(trace(t, 0.25f, 0.25f).primitive_id, 1u);
    EXPECT_FLOAT_EQ(trace(t, 0.25f, 0.25f).distance, 6.0f);
    // Any index type other than 0 reads 32-bit indices.
    Geometry_Desc g32 = triangles();
    g32.triangles.index_type = (Index_Type)7;
    BLAS c = make_blas({g32});
    EXPECT_TRUE(c.descriptor->geometries[0].index_32);
    _destroy_tlas(&t);
    destroy_blas(&b);
    destroy_blas(&c);
}

TEST_F(rhi_accel, box_and_curve_geometry_resolve_and_keep_to_their_data) {
    // Two boxes at 1024 (x in [2, 3] and [4, 5], top faces at z = 0.5 and 0);
    // a line of three control points along x at y = 3 from 1536, radii at
    // 1600, two segment indices at 1664.
    Heap_Mapping map = gpu_heap_cpu_range(heap);
    const float boxes[] = {2, 0, -1, 3, 1, 0.5f, 4, 0, -1, 5, 1, 0};
    std::memcpy(map.bytes + 1024, boxes, sizeof boxes);
    const float points[] = {0, 3, 0, 1, 3, 0, 2, 3, 0};
    std::memcpy(map.bytes + 1536, points, sizeof points);
    const float radii[] = {0.1f, 0.1f, 0.1f};
    std::memcpy(map.bytes + 1600, radii, sizeof radii);
    const uint32_t segments[] = {0, 1};
    std::memcpy(map.bytes + 1664, segments, sizeof segments);

    Geometry_Desc box;
    box.kind = Geometry_Kind::Bounding_Boxes;
    box.boxes = {base() + 1024, sizeof boxes, 24, 3};  // three described, two in the data
    Geometry_Desc curve;
    curve.kind = Geometry_Kind::Curves;
    curve.curves = {base() + 1536, sizeof points, 12, 3, base() + 1600, sizeof radii, 4,
                    base() + 1664, sizeof segments, Index_Type::U32, 2, 7, 0};  // type 7: round; basis 0: linear
    Geometry_Desc no_radius = curve;
    no_radius.curves.radius_address = 0;
    Geometry_Desc no_index = curve;
    no_index.curves.index_bytes = 0;

    logging::Log_Config config;
    config.options = 0x03;  // level and category only
    logging::set_config_for_tests(config);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    BLAS b = make_blas({box, curve, no_radius, no_index});
    ASSERT_NE(b.structure, nullptr);

    // Every range resolves to the heap: boxes; control points, indices, radii.
    const Geometry_Source& gb = b.descriptor->geometries[0];
    EXPECT_EQ(gb.kind, Geometry_Kind::Bounding_Boxes);
    EXPECT_EQ(gb.primary, map.bytes + 1024);
    EXPECT_EQ(gb.buffers[0], heap.buffer);
    EXPECT_EQ(gb.count, 3u);
    const Geometry_Source& gc = b.descriptor->geometries[1];
    EXPECT_EQ(gc.primary, map.bytes + 1536);
    EXPECT_EQ(gc.index, map.bytes + 1664);
    EXPECT_EQ(gc.radius, map.bytes + 1600);
    for (Cpu_Buffer* buffer : gc.buffers) EXPECT_EQ(buffer, heap.buffer);
    EXPECT_EQ(gc.control_point_count, 3u);
    EXPECT_EQ(gc.count, 2u);
    EXPECT_EQ(gc.curve_type, 0u);
    EXPECT_EQ(b.descriptor->geometries[2].radius, nullptr);

    TLAS t;
    ASSERT_EQ(create_tlas(&device, 2, &t), 0u);
    build({&b}, &t, {instance(b)});
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("geometry 0: 3 bounding boxes described, the data holds 2"), std::string::npos) << log;
    EXPECT_NE(log.find("geometry 2: curves without radius data are left out"), std::string::npos) << log;
    EXPECT_NE(log.find("geometry 3: curves without index data are left out"), std::string::npos) << log;

    // The boxes and the one usable curve answer; hits say what they are.
    Lmk_Ray_Hit h = trace(t, 2.5f, 0.5f);
    EXPECT_EQ(h.type, LMK_HIT_BOUNDING_BOX);
    EXPECT_EQ(h.primitive_id, 0u);
    EXPECT_FLOAT_EQ(h.distance, 4.5f);
    h = trace(t, 4.5f, 0.5f);
    EXPECT_EQ(h.type, LMK_HIT_BOUNDING_BOX);
    EXPECT_EQ(h.primitive_id, 1u);
    h = trace(t, 1.5f, 3.0f);
    EXPECT_EQ(h.type, LMK_HIT_CURVE);
    EXPECT_EQ(h.geometry_id, 1u);
    EXPECT_EQ(h.primitive_id, 1u);
    EXPECT_NEAR(h.distance, 4.9f, 1e-4f);
    EXPECT_NEAR(h.u, 0.5f, 1e-4f);
    EXPECT_EQ(trace(t, 1.5f, 3.0f, 5, LMK_RAY_ACCEPT_ANY_HIT, 0xFF, true).type, LMK_HIT_CURVE);
    EXPECT_EQ(trace(t, 6.5f, 0.5f).type, LMK_HIT_NONE);

    // The top-level structure keeps what it was built over: with the BLAS and
    // its heap gone, its boxes and curves still answer.
    destroy_blas(&b);
    destroy_gpu_heap(&heap);
    EXPECT_EQ(trace(t, 2.5f, 0.5f).type, LMK_HIT_BOUNDING_BOX);
    EXPECT_EQ(trace(t, 0.5f, 3.0f).type, LMK_HIT_CURVE);
    _destroy_tlas(&t);
}

TEST_F(rhi_accel, labels) {
    BLAS b = make_blas({triangles()});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 64, &t), 0u);
    blas_set_label(&b, "BLAS_3");
    tlas_set_label(&t, "Scene_TLAS");
    EXPECT_EQ(acceleration_structure_label(b.structure), "BLAS_3");
    EXPECT_EQ(acceleration_structure_label(t.structure), "Scene_TLAS");
    blas_set_label(&b, "");
    tlas_set_label(&t, "");
    EXPECT_EQ(acceleration_structure_label(b.structure), "BLAS_3");
    EXPECT_EQ(acceleration_structure_label(t.structure), "Scene_TLAS");
    BLAS none;
    TLAS none_t;
    blas_set_label(&none, "x");
    tlas_set_label(&none_t, "x");
    EXPECT_EQ(none.structure, nullptr);
    destroy_blas(&none);  // empty records: nothing happens
    _destroy_tlas(&none_t);
    _destroy_tlas(&t);
    destroy_blas(&b);
}

TEST_F(rhi_accel, bindless_slot_and_residency) {
    BLAS b = make_blas({triangles()});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 4, &t), 0u);
    EXPECT_EQ(t.slot, 0u);  // a fresh device hands out slot 0 first
    const void* object = descriptor_slot_read(&device, Descriptor_Heap_Kind::Resources, t.slot);
    EXPECT_EQ(object, (const void*)t.structure);
    EXPECT_EQ(*(const uint32_t*)object, LMK_OBJECT_KIND_ACCELERATION_STRUCTURE);

    Residency_Set set;
    ASSERT_FALSE(create_residency_set(&device, "Scene", &set));
    residency_set_add_blas(set, b);
    residency_set_add_tlas(set, t);
    residency_set_commit(set);
    for (const void* p : {(const void*)b.structure, (const void*)b.scratch_buffer, (const void*)t.structure,
                          (const void*)t.scratch_buffer, (const void*)t.instance_buffer})
        EXPECT_TRUE(residency_set_contains(set, p));
    EXPECT_EQ(residency_set_allocation_count(set), 7u);  // with both descriptor heaps
    destroy_residency_set(&set);

    const u32 slot = t.slot;
    _destroy_tlas(&t);
    EXPECT_EQ(descriptor_slot_read(&device, Descriptor_Heap_Kind::Resources, slot), dead_slot_object());
    TLAS again;
    ASSERT_EQ(create_tlas(&device, 4, &again), 0u);
    EXPECT_EQ(again.slot, slot);  // the slot given back is reused first
    _destroy_tlas(&again);
    destroy_blas(&b);
}

TEST_F(rhi_accel, recorded_builds_run_with_the_command_buffer) {
    BLAS b = make_blas({triangles()});
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 2, &t), 0u);
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_build_blas(&cmd, &b);  // no pass open: the build gets a pass of its own
    cmd_begin_compute_pass(&cmd, "user");
    Instance_Desc in = instance(b);
    cmd_build_tlas(&cmd, &t, &in, 1);  // inside the open pass
    cmd_end_compute_pass(&cmd);
    cmd_buffer_end(&cmd);
    std::vector<Command_Kind> kinds;
    for (const Command& c : cmd.cmd->commands) kinds.push_back(c.kind);
    const std::vector<Command_Kind> expected = {Command_Kind::Begin_Compute_Pass, Command_Kind::Host_Call,
                                                Command_Kind::End_Compute_Pass,   Command_Kind::Begin_Compute_Pass,
                                                Command_Kind::Host_Call,          Command_Kind::End_Compute_Pass};
    EXPECT_EQ(kinds, expected);
    EXPECT_FALSE(acceleration_structure_is_built(b.structure));
    // Destroying the structures before the queue runs the builds frees nothing
    // the builds read.
    Accel_Object* keep = t.structure;
    accel_object_retain(keep);
    destroy_blas(&b);
    _destroy_tlas(&t);
    queue_submit_and_wait(&queue, &cmd);
    EXPECT_TRUE(acceleration_structure_is_built(keep));
    Lmk_Ray_Desc ray = {{0.25f, 0.25f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, 0};
    Lmk_Ray_Hit hit = {};
    accel_intersect_closest(nullptr, keep, &ray, &hit);
    EXPECT_EQ(hit.type, LMK_HIT_TRIANGLE);
    accel_object_release(keep);
}

TEST_F(rhi_accel, a_build_over_a_destroyed_heap_is_not_recorded) {
    Gpu_Heap doomed = make_heap(256);
    Geometry_Desc g = triangles();
    g.triangles.vertex_address = gpu_heap_range(doomed).address;
    g.triangles.index_address = 0;
    g.triangles.index_bytes = 0;
    BLAS b = make_blas({g});
    destroy_gpu_heap(&doomed);
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_build_blas(&cmd, &b);
    EXPECT_TRUE(cmd.cmd->commands.empty());
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    EXPECT_FALSE(acceleration_structure_is_built(b.structure));
    destroy_blas(&b);
}

TEST(rhi_accel_legacy, builds_run_at_once_on_the_legacy_queue) {
    Device device;
    ASSERT_TRUE(_create_device(&device, Device_Family::Legacy));
    ASSERT_NE(device.legacy_queue, nullptr);
    Cmd_Pool pool;
    ASSERT_EQ(create_cmd_pool(&device, &pool), 0u);
    Gpu_Heap heap;
    ASSERT_FALSE(create_gpu_heap(&device, 256, Heap_Kind::Gpu_Only, &heap));
    const float v[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::memcpy((void*)(uintptr_t)gpu_heap_range(heap).address, v, sizeof v);  // kernels' view of the heap
    Geometry_Desc g;
    g.triangles.vertex_address = gpu_heap_range(heap).address;
    g.triangles.vertex_bytes = sizeof v;
    g.triangles.vertex_stride = 12;
    g.triangles.triangle_count = 1;
    BLAS b;
    ASSERT_EQ(create_blas(&device, BLAS_Desc{{&g, 1}, 0}, &b), 0u);
    TLAS t;
    ASSERT_EQ(create_tlas(&device, 1, &t), 0u);
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_build_blas(&cmd, &b);
    EXPECT_TRUE(acceleration_structure_is_built(b.structure));
    Instance_Desc in = instance(b);
    cmd_build_tlas(&cmd, &t, &in, 1);
    EXPECT_TRUE(acceleration_structure_is_built(t.structure));
    EXPECT_TRUE(cmd.cmd->commands.empty());  // nothing recorded
    Lmk_Ray_Desc ray = {{0.25f, 0.25f, 5}, 0, {0, 0, -1}, INFINITY, 0xFF, 0};
    Lmk_Ray_Hit hit = {};
    accel_intersect_closest(nullptr, t.structure, &ray, &hit);
    EXPECT_EQ(hit.type, LMK_HIT_TRIANGLE);
    cmd_buffer_end(&cmd);
    _destroy_tlas(&t);
    destroy_blas(&b);
    destroy_gpu_heap(&heap);
    destroy_cmd_pool(&pool);
    _destroy_device(&device);
}

TEST(rhi_accel_DeathTest, broken_preconditions) {
    rhi_test::threadsafe_death_tests();
    Device device;
    ASSERT_TRUE(_create_device(&device));
    Cmd_Pool pool;
    ASSERT_EQ(create_cmd_pool(&device, &pool), 0u);
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    BLAS empty_blas;
    TLAS empty_tlas;
    Residency_Set set;
    ASSERT_FALSE(create_residency_set(&device, "", &set));
    EXPECT_DEATH(create_blas(&device, BLAS_Desc{}, &empty_blas), "BLAS must contain at least one geometry descriptor");
    EXPECT_DEATH(cmd_build_blas(&cmd, &empty_blas), "Blas is invalid");
    EXPECT_DEATH(cmd_build_tlas(&cmd, &empty_tlas, nullptr, 0), "Tlas is invalid");
    EXPECT_DEATH(cmd_build_tlas(nullptr, &empty_tlas, nullptr, 0), "Cmd is invalid");
    EXPECT_DEATH(residency_set_add_blas(set, empty_blas), "BLAS is invalid");
    EXPECT_DEATH(residency_set_add_tlas(set, empty_tlas), "TLAS is invalid");
    EXPECT_DEATH(residency_set_add_tlas(Residency_Set{}, empty_tlas), "Residency_Set is invalid");
    destroy_residency_set(&set);
    cmd_buffer_end(&cmd);
    destroy_cmd_pool(&pool);
    _destroy_device(&device);
}

}  // namespace
