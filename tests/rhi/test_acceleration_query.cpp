// Ray queries through the shading prelude against acceleration structures
// built on both build roads, checked against a brute-force reference.

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "accel_query_kernels.h"
#include "accel_test_scene.h"
#include "rhi/acceleration_structure.h"
#include "rhi/rhi_internal.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "rhi/shader_cpu.h"
#include "rhi_test_util.h"
#include "support/test_sandbox.h"

namespace rhi {
// Test names show the build road.
void PrintTo(Device_Family family, std::ostream* os) { *os << (family == Device_Family::Legacy ? "legacy" : "recorded"); }
}  // namespace rhi

using namespace rhi;
using accel_test::Mesh;
using accel_test::Ref_Instance;

namespace {

// Fixture run once for each build road; GetParam() picks the device family. Every test starts with
// a fresh device, queue, command pool and trace pipeline, and brings its own scene, TLAS and io
// heap, which it must destroy itself before TearDown takes the device away.
struct rhi_accel_query : ::testing::TestWithParam<Device_Family> {
    Device device;
    Queue queue;
    Cmd_Pool pool;
    Compute_Pipeline trace;

    // Each step needs the one before it, so the ASSERT macros leave at the first failure instead
    // of creating objects on a device or queue that was not made.
    void SetUp() override {
        ASSERT_TRUE(_create_device(&device, GetParam()));
        queue = create_queue(&device);
        ASSERT_NE(queue.queue, nullptr);
        ASSERT_EQ(create_cmd_pool(&device, &pool), 0u);
        ASSERT_EQ(create_compute_pipeline_from_entry(&device, lmk_entry__accel_test_trace, "trace", &trace),
                  Pipeline_Error::None);
        // The built-in trace kernel gets its ray query services through this call. The kernel
        // compiled at run time gets the same table by another way, through
        // shader_compiler_set_host_services.
        accel_test_install_services(ray_query_host_services());
    }
    // Undoes SetUp in reverse: the services table is withdrawn first, and the device goes last
    // because everything else was created from it.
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
                      uint32_t cull, const Compute_Pipeline* pipeline = nullptr) {
        // Only records; the caller ends the command buffer, submits it and waits before it reads
        // any hit.
        Accel_Query_Params params{};
        params.count = count;
        params.tlas_slot = tlas.slot;
        params.any_hit = any_hit ? 1u : 0u;
        params.cull = cull;
        params.rays = gpu_heap_range(io).address;
        // Rays and hits share one heap, hits directly after the last ray. With the 48-byte ray
        // laid out in TRACE_SOURCE, 4000 rays put the first hit at byte 192000. Callers compute
        // the same offset on the CPU side, so both must change together.
        params.hits = params.rays + (uint64_t)count * sizeof(Accel_Query_Ray);
        cmd_begin_compute_pass(cmd, "trace");
        // A null pipeline means the fixture's own kernel; the run-time test passes its compiled
        // one.
        cmd_set_compute_pipeline(cmd, pipeline ? *pipeline : trace);
        // The grid is 64 wide with enough rows for all rays: 4000 rays need 63 rows, which is 4032
        // places. The 32 places left over must do nothing, which is why the kernel source below
        // returns when its index reaches count.
        cmd_dispatch_with_constants(cmd, params, 64, (count + 63) / 64, 1);
        cmd_end_compute_pass(cmd);
    }
};

// Everything that must live as long as the scene is traced. The entries of ref point into the
// buffer of meshes, so a Scene may be moved but not copied and outlived by its copy, and meshes
// must not grow once ref is filled.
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
    // The sub-mesh sizes add up to the triangle count, here 100 + 60 = 160. All three meshes are
    // in place before any pointer to one is taken further down.
    s.meshes.push_back(accel_test::random_mesh(rng, 160, 0.35f, 3, false, {100, 60}));
    s.meshes.push_back(accel_test::random_mesh(rng, 120, 0.4f, 4, true, {120}));
    s.meshes.push_back(accel_test::random_mesh(rng, 80, 0.5f, 3, false, {80}));
    EXPECT_FALSE(create_gpu_heap(device, 1 << 20, Heap_Kind::Upload, &s.geometry));
    uint64_t offset = 4096;  // the geometry does not start at the heap's start
    for (size_t m = 0; m < s.meshes.size(); ++m) {
        std::vector<Geometry_Desc> geometries;
        // Meshes are packed one after another: the returned offset is where the next one may
        // start.
        offset = accel_test::upload_mesh(s.geometry, offset, s.meshes[m], &geometries);
        BLAS b;
        BLAS_Desc desc{geometries, BLAS_FLAG_PREFER_FAST_INTERSECTION};
        // This only creates the BLAS. The build is recorded later by each test with
        // cmd_build_blas, when this iteration's list of descriptors is already gone.
        EXPECT_EQ(create_blas(device, desc, &b), 0u);
        blas_set_label(&b, "BLAS_" + std::to_string(m));
        s.blas.push_back(b);
    }
    // One row of the table below, which feeds both the reference instance and the real one, so the
    // two cannot drift apart.
    struct Placement {
        int mesh;  // -1: no geometry
        float scale;
        float x, y;
        uint8_t mask;
    };
    // The negative scale makes the mirror, which turns the winding round and so tests front and
    // back facing. Row 5 has mask 0 and can meet no ray mask; row 6 has only bit 1, so rays with
    // mask 0xFD pass it by.
    const Placement placements[] = {
        {0, 1.0f, -3, -1.5f, 0xFF}, {1, 0.8f, 0, -1.5f, 0xFF}, {0, -1.2f, 3, -1.5f, 0xFF},
        {2, 1.0f, -3, 1.5f, 0xFF},  {-1, 1.0f, 0, 0, 0xFF},    {1, 1.0f, 0, 1.5f, 0x00},
        {2, 0.9f, 3, 1.5f, 0x02},   {0, 0.7f, 0, 0.2f, 0xFF},
    };
    // The bound is the number of rows in placements; a row added there needs a larger bound here.
    for (uint32_t i = 0; i < 8; ++i) {
        const Placement& p = placements[i];
        Ref_Instance r;
        const float translation[3] = {p.x, p.y, 0.0f};
        accel_test::random_transform(rng, p.scale, translation, r.transform);
        r.mask = p.mask;
        // A pointer into s.meshes, valid because no mesh is added after this point.
        r.mesh = p.mesh >= 0 ? &s.meshes[p.mesh] : nullptr;
        Instance_Desc in;
        std::memcpy(in.transform, r.transform, sizeof in.transform);
        // The kernel reports this as instance_id, and the tests compare it with the reference's
        // instance index. Instances that add nothing therefore still take their place in both
        // lists, or all later indices would shift.
        in.user_id = i;
        in.mask = p.mask;
        in.flags = INSTANCE_FLAG_OPAQUE;
        // For mesh -1 the blas member keeps its default, which is how an instance without geometry
        // is expressed.
        if (p.mesh >= 0) in.blas = s.blas[p.mesh];
        // What the reference sees: an instance without geometry or mask adds nothing.
        if (p.mask == 0) r.mesh = nullptr;
        s.ref.push_back(r);
        s.instances.push_back(in);
    }
    return s;
}

// The BLASes go before the heap that holds their vertices and indices. Callers destroy the TLAS
// that refers to these BLASes before they come here.
void destroy_scene(Scene* s) {
    for (BLAS& b : s->blas) destroy_blas(&b);
    destroy_gpu_heap(&s->geometry);
}

// Two parallel lists: ref[i] is the brute-force answer for rays[i], and the kernel writes its hit
// for that ray at the same index.
struct Ray_Set {
    std::vector<Accel_Query_Ray> rays;
    std::vector<accel_test::Ref_Hit> ref;
};

// Rays from around the scene towards points inside it, some short, some with
// mask 0xFD (skipping the instance behind bit 1), a few pointing away.
Ray_Set make_rays(const Scene& s, std::mt19937& rng, uint32_t count, int cull = 0) {
    std::uniform_real_distribution<float> box(-1.0f, 1.0f), unit(0.0f, 1.0f);
    Ray_Set set;
    for (uint32_t i = 0; i < count; ++i) {
        Accel_Query_Ray r{};
        // Origins lie 3 to 6 units above or below the plane on which the instances are placed, so
        // both sides of the triangles are seen. Braced initialisers are evaluated left to right,
        // which keeps the order of random draws fixed for a given seed.
        float o[3] = {box(rng) * 6.0f, box(rng) * 5.0f, (unit(rng) < 0.5f ? -1.0f : 1.0f) * (3.0f + unit(rng) * 3.0f)};
        float target[3] = {box(rng) * 4.5f, box(rng) * 3.0f, box(rng)};
        for (int k = 0; k < 3; ++k) {
            r.origin[k] = o[k];
            // Every component draws its own factor between 0.5 and 1.5, so the ray also turns
            // somewhat away from its target. Distances count in multiples of this direction
            // vector, not in world units.
            r.direction[k] = (target[k] - o[k]) * (0.5f + unit(rng));  // not normalised
        }
        // The periods 17, 5, 7 and 3 share no factor, so the special cases also meet each other.
        // Ray 35, for example, is limited to distances from 0.3 to 0.8, and ray 0 is turned away,
        // limited at both ends and masked at once.
        if (i % 17 == 0)
            for (float& d : r.direction) d = -d;
        r.min_distance = i % 5 == 0 ? 0.3f : 0.0f;
        r.max_distance = i % 7 == 0 ? 0.8f : INFINITY;
        // 0xFD is every bit of 0xFF but bit 1, and 0xFD & 0x02 is 0, so these rays must not report
        // instance 6.
        r.mask = i % 3 == 0 ? 0xFDu : 0xFFu;
        // The reference computes in double, but starts from the rounded floats the kernel is
        // given, so both trace exactly the same ray.
        const double od[3] = {r.origin[0], r.origin[1], r.origin[2]};
        const double dd[3] = {r.direction[0], r.direction[1], r.direction[2]};
        set.rays.push_back(r);
        // The reference answer depends on the cull mode, so a ray set is only good for the mode it
        // was made with.
        set.ref.push_back(accel_test::reference_trace(s.ref, od, dd, r.min_distance, r.max_distance, r.mask, cull));
    }
    return set;
}

// Compares closest hits with the reference on every ray the reference does
// not call ambiguous.
void check_closest_hits(const Ray_Set& set, const Accel_Query_Hit* hits, uint32_t count, uint32_t min_hits) {
    uint32_t compared = 0, hit_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const accel_test::Ref_Hit& ref = set.ref[i];
        // Where the reference cannot decide clearly, a difference would prove nothing, so the ray
        // is left out of the counts as well.
        if (ref.ambiguous) continue;
        ++compared;
        const Accel_Query_Hit& h = hits[i];
        // Fatal, because the remaining fields mean nothing if hit and miss disagree. It leaves
        // this helper only; the calling test carries on.
        ASSERT_EQ(h.type, ref.hit ? 1u : 0u) << "ray " << i;
        if (!ref.hit) continue;
        ++hit_count;
        EXPECT_EQ(h.instance_id, ref.instance) << "ray " << i;
        EXPECT_EQ(h.geometry_id, ref.geometry) << "ray " << i;
        EXPECT_EQ(h.primitive_id, ref.primitive) << "ray " << i;
        // The tolerance is relative beyond distance 1 and absolute below it: 0.001 at distance 5,
        // but 0.0002 at distance 0.5.
        EXPECT_NEAR(h.distance, ref.t, 2e-4 * std::max(1.0, ref.t)) << "ray " << i;
        EXPECT_NEAR(h.u, ref.u, 2e-3) << "ray " << i;
        EXPECT_NEAR(h.v, ref.v, 2e-3) << "ray " << i;
        EXPECT_EQ(h.front_facing != 0, ref.front) << "ray " << i;
    }
    // Guards against a test that passes without testing: of 4000 rays more than 3600 must be
    // compared, more than min_hits must hit, and at least one compared ray must miss.
    EXPECT_GT(compared, count * 9 / 10);
    EXPECT_GT(hit_count, min_hits);
    EXPECT_LT(hit_count, compared);
}

TEST_P(rhi_accel_query, closest_and_any_hit_agree_with_brute_force) {
    // A fixed seed makes failures repeatable; adding the family gives each road its own scene and
    // rays.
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
    // This pointer stays good for the whole test. Each submission overwrites the hits behind it,
    // so they must be checked before the next one is submitted.
    const Accel_Query_Hit* hits = (const Accel_Query_Hit*)(map.bytes + (size_t)count * sizeof(Accel_Query_Ray));

    // Builds and both queries in one command buffer: the builds come first in
    // queue order (or have already run on the legacy road).
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    for (BLAS& b : scene.blas) cmd_build_blas(&cmd, &b);
    // Separates the BLAS builds from the TLAS build that refers to them; the next barrier
    // separates that build from the trace.
    cmd_barrier(&cmd);
    cmd_build_tlas(&cmd, &tlas, scene.instances.data(), (uint32_t)scene.instances.size());
    cmd_barrier(&cmd);
    const bool legacy = GetParam() == Device_Family::Legacy;
    // Shows which road is in use: the legacy one has built by the time the command is recorded,
    // the other one builds only when the command buffer runs.
    EXPECT_EQ(acceleration_structure_is_built(tlas.structure), legacy);
    record_trace(&cmd, tlas, io, count, false, 0);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    EXPECT_TRUE(acceleration_structure_is_built(tlas.structure));

    check_closest_hits(set, hits, count, count / 4);

    // Opaque any-hit: whether something lies on the ray.
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    // Uses the rays still in the heap and the TLAS built by the first submission. Only the type is
    // checked afterwards, since any triangle on the ray is a valid answer and need not be the
    // closest.
    record_trace(&cmd, tlas, io, count, true, 0);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    for (uint32_t i = 0; i < count; ++i) {
        if (set.ref[i].ambiguous) continue;
        ASSERT_EQ(hits[i].type, set.ref[i].hit ? 1u : 0u) << "any-hit ray " << i;
    }

    // Culling: the closest hit among the triangles that face the other way
    // (or the same way), through rotated and mirrored instances.
    for (uint32_t cull : {1u, 2u}) {
        // New rays with a new reference for each mode. Writing over the old rays is allowed
        // because the last submission has been waited for.
        Ray_Set culled = make_rays(scene, rng, count, (int)cull);
        std::memcpy(map.bytes, culled.rays.data(), culled.rays.size() * sizeof(Accel_Query_Ray));
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        record_trace(&cmd, tlas, io, count, false, cull);
        cmd_buffer_end(&cmd);
        queue_submit_and_wait(&queue, &cmd);
        // Culling removes some of the hits, so only more than 500 of 4000 are asked for, where the
        // unculled pass asks for more than 1000.
        check_closest_hits(culled, hits, count, count / 8);
        // Mode 1 must leave only back faces and mode 2 only front faces. This holds for ambiguous
        // rays too, so none are skipped here.
        for (uint32_t i = 0; i < count; ++i)
            if (hits[i].type == 1u) ASSERT_EQ(hits[i].front_facing, cull == 2u ? 1u : 0u) << "ray " << i;
    }

    cmd_pool_reset(&pool);
    _destroy_tlas(&tlas);
    destroy_gpu_heap(&io);
    destroy_scene(&scene);
}

// Boxes and curves beside a triangle in one BLAS, instanced twice, traced
// with the kernel. Every case is a ray with the hit it must give (or a miss).
namespace mixed {

// The values the kernel writes as the hit type. The tests elsewhere in the document that compare
// with 1 mean TRIANGLE.
constexpr uint32_t NONE = 0, TRIANGLE = 1, BOX = 2, CURVE = 3;

// One ray and its answer. For a miss only the type is compared, so the later fields are just
// filled with zeros. The distance counts in multiples of the direction: from inside box 0, one
// unit above its lower face, direction (0, 0, -2) gives 0.5.
struct Expected {
    const char* what;
    float origin[3];
    float direction[3];
    float min_distance, max_distance;
    uint32_t type, instance, geometry, primitive;
    float distance;
    float curve_parameter;  // curves only
};

// Instance 1 maps object (x, y, z) to world (40 - 2y, 2x, 2z): a quarter turn
// about z, twice the size, moved along x.
const float INSTANCE_1[3][4] = {{0, -2, 0, 40}, {2, 0, 0, 0}, {0, 0, 2, 0}};

// Rays straight down from z = 5 unless given otherwise.
const Expected CASES[] = {
    {"triangle", {0.25f, 0.25f, 5}, {0, 0, -1}, 0, INFINITY, TRIANGLE, 0, 0, 0, 5.0f, 0},
    {"box 0 from above: its top face", {2.5f, 0.5f, 5}, {0, 0, -1}, 0, INFINITY, BOX, 0, 1, 0, 4.5f, 0},
    {"box 1", {4.5f, 0.5f, 5}, {0, 0, -1}, 0, INFINITY, BOX, 0, 1, 1, 5.0f, 0},
    {"beside box 1", {5.2f, 0.5f, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0, 0, 0, 0},
    {"box 2 is inside out: never hit", {5.75f, 0.5f, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0, 0, 0, 0},
    {"box 0 from inside: its far face", {2.5f, 0.5f, 0}, {0, 0, -2}, 0, INFINITY, BOX, 0, 1, 0, 0.5f, 0},
    {"box 0 from the side", {-1, 0.5f, -0.25f}, {1, 0, 0}, 0, INFINITY, BOX, 0, 1, 0, 3.0f, 0},
    {"box 0 past the ray's end", {2.5f, 0.5f, 5}, {0, 0, -1}, 0, 4.4f, NONE, 0, 0, 0, 0, 0},
    {"box 0 entered before the ray starts", {2.5f, 0.5f, 5}, {0, 0, -1}, 4.6f, INFINITY, BOX, 0, 1, 0, 6.0f, 0},
    {"round linear segment 1", {1, 2, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 0, 2, 1, 4.75f, 0.5f},
    {"round linear segment 2", {3.5f, 2, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 0, 2, 2, 4.75f, 0.75f},
    {"beside the round linear curve", {1, 2.3f, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0, 0, 0, 0},
    {"past the round linear curve's end cap", {4.3f, 2, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0, 0, 0, 0},
    {"flat Bezier: a ribbon facing the ray", {1.5f, 4, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 0, 3, 0, 5.0f, 0.5f},
    {"flat Bezier near its start", {0.5f, 4, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 0, 3, 0, 5.0f, 1.0f / 6},
    {"round B-spline", {1.5f, 6, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 0, 4, 0, 4.8f, 0.5f},
    {"the B-spline does not reach its first control point", {0.5f, 6, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0, 0, 0,
     0},
    {"flat Catmull-Rom", {1.25f, 8, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 0, 5, 0, 5.0f, 0.25f},
    {"the Catmull-Rom curve starts at its second control point", {0.5f, 8, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0,
     0, 0, 0},
    // Instance 1: radii and boxes scale with the instance.
    {"instance 1, box 0", {39, 5, 5}, {0, 0, -1}, 0, INFINITY, BOX, 1, 1, 0, 4.0f, 0},
    {"instance 1, round linear segment 1", {36, 2, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 1, 2, 1, 4.5f, 0.5f},
    {"instance 1, flat Bezier", {32, 3, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 1, 3, 0, 5.0f, 0.5f},
    {"instance 1, round B-spline", {28, 3, 5}, {0, 0, -1}, 0, INFINITY, CURVE, 1, 4, 0, 4.6f, 0.5f},
    {"instance 1, beside the B-spline", {28.5f, 3, 5}, {0, 0, -1}, 0, INFINITY, NONE, 0, 0, 0, 0, 0},
};

// Writes `bytes` at `*offset` in the heap and returns its address; the next
// data starts 64-byte aligned.
uint64_t put(const Heap_Mapping& map, uint64_t* offset, const void* data, size_t bytes) {
    std::memcpy(map.bytes + *offset, data, bytes);
    // Taken before the offset moves on. The triangle's 36 bytes at offset 128 end at 164, so the
    // next data starts at 192.
    const uint64_t address = map.range.address + *offset;
    *offset = (*offset + bytes + 63) / 64 * 64;
    return address;
}

// Makes one curve geometry with its control points at (x, y, 0) and the same radius at each. An
// index names the first control point of its segment, so with xs {0, 2, 4} index 1 gives the
// linear segment from x = 2 to x = 4. In the cases above, type 0 behaves as round and type 1 as
// flat.
Geometry_Desc curves(const Heap_Mapping& map, uint64_t* offset, uint64_t basis, uint64_t type, float y, float radius,
                     const std::vector<float>& xs, const std::vector<uint32_t>& indices, bool u16) {
    std::vector<float> points, radii;
    for (float x : xs) {
        points.insert(points.end(), {x, y, 0.0f});
        radii.push_back(radius);
    }
    Geometry_Desc g;
    g.kind = Geometry_Kind::Curves;
    Curve_Geometry& c = g.curves;
    // put copies into the heap, so the local vectors may go when this function returns.
    c.control_point_address = put(map, offset, points.data(), points.size() * 4);
    c.control_point_bytes = points.size() * 4;
    c.control_point_stride = 12;
    c.control_point_count = xs.size();
    c.radius_address = put(map, offset, radii.data(), radii.size() * 4);
    c.radius_bytes = radii.size() * 4;
    c.radius_stride = 4;
    if (u16) {
        // Narrowed copy for the 16-bit form; every index must fit in 16 bits.
        std::vector<uint16_t> i16(indices.begin(), indices.end());
        c.index_address = put(map, offset, i16.data(), i16.size() * 2);
        c.index_bytes = i16.size() * 2;
        c.index_type = Index_Type::U16;
    } else {
        c.index_address = put(map, offset, indices.data(), indices.size() * 4);
        c.index_bytes = indices.size() * 4;
        c.index_type = Index_Type::U32;
    }
    // One index for each segment, whatever the number of control points a segment of this basis
    // uses.
    c.segment_count = indices.size();
    c.curve_type = type;
    c.curve_basis = basis;
    return g;
}

// Geometry 0 a triangle, 1 three boxes (with a padded stride), 2 to 5 curves
// of each basis, alternately round and flat.
std::vector<Geometry_Desc> geometries(const Gpu_Heap& heap) {
    Heap_Mapping map = gpu_heap_cpu_range(heap);
    // Starts away from zero, so an address that ignored the offset within the heap would read the
    // wrong data.
    uint64_t offset = 128;
    std::vector<Geometry_Desc> out;

    const float triangle[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    Geometry_Desc t;
    t.kind = Geometry_Kind::Triangles;
    t.triangles.vertex_address = put(map, &offset, triangle, sizeof triangle);
    t.triangles.vertex_bytes = sizeof triangle;
    t.triangles.vertex_stride = 12;
    t.triangles.vertex_count = 3;
    t.triangles.triangle_count = 1;
    out.push_back(t);

    // Two floats of padding after each box; box 2 has its corners swapped.
    const float boxes[] = {2, 0, -1, 3, 1, 0.5f, 9, 9,  //
                           4, 0, -0.5f, 5, 1, 0, 9, 9,  //
                           6, 0, 0, 5.5f, 1, 1, 9, 9};
    Geometry_Desc b;
    b.kind = Geometry_Kind::Bounding_Boxes;
    b.boxes.box_address = put(map, &offset, boxes, sizeof boxes);
    b.boxes.box_bytes = sizeof boxes;
    // Six floats of box and two of padding make 32 bytes. The padding holds 9s, so reading the
    // boxes as if packed would move them and fail the cases.
    b.boxes.box_stride = 32;
    b.boxes.box_count = 3;
    out.push_back(b);

    // Segment 0 names a control point past the end: it is never hit, and the
    // others keep their indices.
    out.push_back(curves(map, &offset, 0, 0, 2, 0.25f, {0, 2, 4}, {5, 0, 1}, true));
    // Evenly spaced control points make x = 3t along this curve, hence parameter 0.5 at x = 1.5
    // and 1/6 at x = 0.5. Being flat it is met at z = 0, distance 5.
    out.push_back(curves(map, &offset, 2, 1, 4, 0.2f, {0, 1, 2, 3}, {0}, false));
    // The same points as a B-spline cover only x = 1 to 2, so x = 1.5 is parameter 0.5 and x = 0.5
    // misses. The round radius of 0.2 shortens the distance from 5 to 4.8.
    out.push_back(curves(map, &offset, 3, 0, 6, 0.2f, {0, 1, 2, 3}, {0}, false));
    // A Catmull-Rom segment runs between its two middle points, x = 1 to 2, so x = 1.25 is
    // parameter 0.25.
    out.push_back(curves(map, &offset, 4, 1, 8, 0.2f, {0, 1, 2, 3}, {0}, false));
    return out;
}

}  // namespace mixed

// Puts all geometry kinds in one BLAS and runs the table through the kernel in four modes, then
// through the host services directly. The geometry index in the table is the position in the list
// from mixed::geometries, so its order must not change.
TEST_P(rhi_accel_query, boxes_and_curves_are_hit_where_they_lie) {
    Gpu_Heap geometry;
    ASSERT_FALSE(create_gpu_heap(&device, 1 << 16, Heap_Kind::Upload, &geometry));
    std::vector<Geometry_Desc> descs = mixed::geometries(geometry);
    BLAS blas;
    ASSERT_EQ(create_blas(&device, BLAS_Desc{descs, BLAS_FLAG_PREFER_FAST_INTERSECTION}, &blas), 0u);
    std::vector<Instance_Desc> instances(2);
    for (uint32_t i = 0; i < 2; ++i) {
        instances[i].blas = blas;
        instances[i].user_id = i;
        instances[i].flags = INSTANCE_FLAG_OPAQUE;
    }
    // Instance 0 keeps its default transform, and its cases use object coordinates. Here box 0,
    // from (2, 0, -1) to (3, 1, 0.5), comes to lie over x 38 to 40 and y 4 to 6 with its top at z
    // = 1, so a ray from z = 5 at (39, 5) hits at distance 4.
    std::memcpy(instances[1].transform, mixed::INSTANCE_1, sizeof mixed::INSTANCE_1);
    TLAS tlas;
    ASSERT_EQ(create_tlas(&device, 4, &tlas), 0u);

    const uint32_t count = (uint32_t)std::size(mixed::CASES);
    Gpu_Heap io;
    ASSERT_FALSE(create_gpu_heap(&device, (uint64_t)count * (sizeof(Accel_Query_Ray) + sizeof(Accel_Query_Hit)),
                                 Heap_Kind::Upload, &io));
    Heap_Mapping map = gpu_heap_cpu_range(io);
    std::vector<Accel_Query_Ray> rays;
    for (const mixed::Expected& c : mixed::CASES) {
        Accel_Query_Ray r{};
        std::memcpy(r.origin, c.origin, sizeof r.origin);
        std::memcpy(r.direction, c.direction, sizeof r.direction);
        r.min_distance = c.min_distance;
        r.max_distance = c.max_distance;
        r.mask = 0xFF;
        rays.push_back(r);
    }
    std::memcpy(map.bytes, rays.data(), rays.size() * sizeof(Accel_Query_Ray));
    const Accel_Query_Hit* hits = (const Accel_Query_Hit*)(map.bytes + (size_t)count * sizeof(Accel_Query_Ray));

    // Closest hits; then any hits (whether something lies on the ray); then
    // culled closest hits, which leave boxes and curves alone.
    struct Pass {
        bool any_hit;
        uint32_t cull;
    };
    for (Pass pass : {Pass{false, 0}, Pass{true, 0}, Pass{false, 1}, Pass{false, 2}}) {
        _Cmd_Buffer cmd;
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        // True in the first pass only. Later passes trace the same structures, which are finished
        // because each submission is waited for.
        if (!acceleration_structure_is_built(tlas.structure)) {
            cmd_build_blas(&cmd, &blas);
            cmd_barrier(&cmd);
            cmd_build_tlas(&cmd, &tlas, instances.data(), (uint32_t)instances.size());
            cmd_barrier(&cmd);
        }
        record_trace(&cmd, tlas, io, count, pass.any_hit, pass.cull);
        cmd_buffer_end(&cmd);
        queue_submit_and_wait(&queue, &cmd);
        for (uint32_t i = 0; i < count; ++i) {
            const mixed::Expected& c = mixed::CASES[i];
            const Accel_Query_Hit& h = hits[i];
            SCOPED_TRACE(testing::Message() << c.what << (pass.any_hit ? " (any hit)" : "") << " cull " << pass.cull);
            // Seen from above the triangle shows its back.
            const bool culled = c.type == mixed::TRIANGLE && pass.cull == 2;
            // Mode 2 drops back faces, and nothing else lies on the triangle's ray, so that case
            // turns into a miss.
            EXPECT_EQ(h.type, culled ? mixed::NONE : c.type);
            // An any-hit answer is free to name another primitive on the ray, and a miss has no
            // fields to compare.
            if (h.type == mixed::NONE || pass.any_hit || culled) continue;
            EXPECT_EQ(h.instance_id, c.instance);
            EXPECT_EQ(h.geometry_id, c.geometry);
            EXPECT_EQ(h.primitive_id, c.primitive);
            EXPECT_NEAR(h.distance, c.distance, 1e-3f);
            // For curves the kernel returns the position along the segment in u.
            if (c.type == mixed::CURVE) EXPECT_NEAR(h.u, c.curve_parameter, 2e-3f);
            if (c.type != mixed::TRIANGLE) EXPECT_EQ(h.front_facing, 0u);
        }
    }

    // The host's group queries answer each ray as it is answered alone, and
    // any-hit queries say what they found.
    const Lmk_Host_Services* s = ray_query_host_services();
    std::vector<Lmk_Ray_Desc> descs_in;
    // Four copies of the table in one group, every second copy marked coherent, so each case is
    // asked with and without the hint. The case behind ray i is found again as i % count.
    for (int repeat = 0; repeat < 4; ++repeat)
        for (const mixed::Expected& c : mixed::CASES)
            descs_in.push_back({{c.origin[0], c.origin[1], c.origin[2]},
                                c.min_distance,
                                {c.direction[0], c.direction[1], c.direction[2]},
                                c.max_distance,
                                0xFF,
                                repeat % 2 ? LMK_RAY_COHERENT : 0u});
    std::vector<Lmk_Ray_Hit> group(descs_in.size(), Lmk_Ray_Hit{}), any_group(descs_in.size(), Lmk_Ray_Hit{});
    // These calls go straight to the host with no command buffer, so they rely on the passes above
    // having built the TLAS.
    s->intersect_closest_group(s->context, tlas.structure, descs_in.data(), group.data(), (uint32_t)descs_in.size());
    s->intersect_any_group(s->context, tlas.structure, descs_in.data(), any_group.data(), (uint32_t)descs_in.size());
    for (size_t i = 0; i < descs_in.size(); ++i) {
        Lmk_Ray_Hit alone = {}, any = {};
        s->intersect_closest(s->context, tlas.structure, &descs_in[i], &alone);
        s->intersect_any(s->context, tlas.structure, &descs_in[i], &any);
        // Embree's single-ray and packet code may differ in the last bit of
        // a curve's parameter.
        EXPECT_EQ(group[i].type, alone.type) << "ray " << i;
        EXPECT_EQ(group[i].instance_id, alone.instance_id) << "ray " << i;
        EXPECT_EQ(group[i].geometry_id, alone.geometry_id) << "ray " << i;
        EXPECT_EQ(group[i].primitive_id, alone.primitive_id) << "ray " << i;
        EXPECT_NEAR(group[i].distance, alone.distance, 1e-5f) << "ray " << i;
        EXPECT_NEAR(group[i].u, alone.u, 1e-5f) << "ray " << i;
        EXPECT_NEAR(group[i].v, alone.v, 1e-5f) << "ray " << i;
        EXPECT_EQ(group[i].front_facing, alone.front_facing) << "ray " << i;
        // Ties the single-ray answer to the table; the group and any-hit answers are in turn held
        // against the single-ray one.
        EXPECT_EQ(alone.type, mixed::CASES[i % count].type) << "ray " << i;
        EXPECT_EQ(any.type, alone.type) << "ray " << i;
        EXPECT_EQ(any_group[i].type, alone.type) << "ray " << i;
    }

    cmd_pool_reset(&pool);
    _destroy_tlas(&tlas);
    destroy_blas(&blas);
    destroy_gpu_heap(&io);
    destroy_gpu_heap(&geometry);
}

// The same kernel as shading source compiled at run time: the compiler's
// loader installs the services table into the library.
const char* const TRACE_SOURCE = R"(
using namespace metal::raytracing;

struct Accel_Query_Ray {
    float origin[3];
    float min_distance;
    float direction[3];
    float max_distance;
    uint mask;
    uint _pad[3];
};
struct Accel_Query_Hit {
    uint type;
    float distance;
    uint primitive_id;
    uint geometry_id;
    uint instance_id;
    float u, v;
    uint front_facing;
};
struct Accel_Query_Params {
    uint count;
    uint tlas_slot;
    uint any_hit;
    uint cull;
    ulong rays;
    ulong hits;
};

kernel void accel_compiled_trace(device const BindlessResource* resources [[buffer(0)]],
                                 constant Accel_Query_Params& params [[buffer(1)]],
                                 uint2 gid [[thread_position_in_grid]],
                                 uint2 grid [[threads_per_grid]]) {
    uint index = gid.y * grid.x + gid.x;
    if (index >= params.count) return;
    ResourceDescriptorHeap_t heap(resources);
    instance_acceleration_structure accel = heap[params.tlas_slot];
    device const Accel_Query_Ray& in = ((device const Accel_Query_Ray*)params.rays)[index];
    device Accel_Query_Hit& out = ((device Accel_Query_Hit*)params.hits)[index];
    ray r(float3(in.origin[0], in.origin[1], in.origin[2]),
          float3(in.direction[0], in.direction[1], in.direction[2]), in.min_distance, in.max_distance);
    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    if (params.any_hit != 0u) {
        isect.accept_any_intersection(true);
        isect.force_opacity(forced_opacity::opaque);
    }
    intersection_result<triangle_data, instancing> hit = isect.intersect(r, accel, in.mask);
    out.type = hit.type == intersection_type::triangle ? 1u : 0u;
    out.distance = hit.distance;
    out.primitive_id = hit.primitive_id;
    out.geometry_id = hit.geometry_id;
    out.instance_id = hit.instance_id;
    out.u = hit.triangle_barycentric_coord.x;
    out.v = hit.triangle_barycentric_coord.y;
    out.front_facing = hit.triangle_front_facing ? 1u : 0u;
}
)";

// Compiles TRACE_SOURCE, builds a scene as the first test does and checks closest hits only. The
// structs in the source must match the C++ ones byte for byte, since the CPU fills the rays and
// reads the hits through the latter.
TEST_P(rhi_accel_query, kernel_compiled_at_run_time_queries_through_the_installed_services) {
    const lmk_test::Shader_Cache cache;  // compiled libraries go to a cache of this test
    Shader_Library lib;
    ASSERT_EQ(create_shader_library(&device, TRACE_SOURCE, &lib), Shader_Error::None);
    // Handed over before the pipeline is created from the library, and long before the first
    // dispatch needs it.
    shader_compiler_set_host_services(&device, ray_query_host_services());
    Compute_Pipeline compiled;
    ASSERT_EQ(create_compute_pipeline(&device, lib, "accel_compiled_trace", {}, &compiled), Pipeline_Error::None);

    std::mt19937 rng(99u + (uint32_t)GetParam());
    Scene scene = make_scene(&device, rng);
    const uint32_t count = 1000;
    Ray_Set set = make_rays(scene, rng, count);
    TLAS tlas;
    ASSERT_EQ(create_tlas(&device, 8, &tlas), 0u);
    Gpu_Heap io;
    ASSERT_FALSE(create_gpu_heap(&device, (uint64_t)count * (sizeof(Accel_Query_Ray) + sizeof(Accel_Query_Hit)),
                                 Heap_Kind::Upload, &io));
    Heap_Mapping map = gpu_heap_cpu_range(io);
    std::memcpy(map.bytes, set.rays.data(), set.rays.size() * sizeof(Accel_Query_Ray));
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    for (BLAS& b : scene.blas) cmd_build_blas(&cmd, &b);
    cmd_build_tlas(&cmd, &tlas, scene.instances.data(), (uint32_t)scene.instances.size());
    // The last argument replaces the fixture's pipeline for this trace. Cull must stay 0 here,
    // because the source declares params.cull but does not read it.
    record_trace(&cmd, tlas, io, count, false, 0, &compiled);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    check_closest_hits(set, (const Accel_Query_Hit*)(map.bytes + (size_t)count * sizeof(Accel_Query_Ray)), count,
                       count / 4);

    cmd_pool_reset(&pool);
    // The pipeline goes before the library it was made from, and the compiler's state for this
    // device after both, while the device still exists.
    destroy_compute_pipeline(&compiled);
    destroy_shader_library(&lib);
    destroy_shader_compiler(&device);
    _destroy_tlas(&tlas);
    destroy_gpu_heap(&io);
    destroy_scene(&scene);
}

// Runs every test of the fixture once on each road.
INSTANTIATE_TEST_SUITE_P(roads, rhi_accel_query, ::testing::Values(Device_Family::Apple9, Device_Family::Legacy),
                         [](const ::testing::TestParamInfo<Device_Family>& info) {
                             // Test names must be unique within the suite, so a further family in
                             // the list needs its own string here. The words match those PrintTo
                             // gives.
                             return info.param == Device_Family::Apple9 ? std::string("recorded")
                                                                        : std::string("legacy");
                         });

}  // namespace
