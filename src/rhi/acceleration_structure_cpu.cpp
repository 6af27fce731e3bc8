// Acceleration structures as Embree scenes: the shared Embree device, structure
// objects, the builds run when a queue reaches them, and the ray queries that
// compiled kernels make through the prelude.

#include "rhi/acceleration_structure_cpu.h"

#include <embree3/rtcore.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "logging/logger.h"
#include "maths/maths.h"
#include "rhi/device_cpu.h"
#include "rhi/rhi_internal.h"

namespace rhi {

// ---------------------------------------------------------------------------
// The Embree device: made with the first structure object, released with the
// last.
//
// Embree keeps one tessellation cache for the process (for subdivision
// surfaces, which nothing here makes), 128 MiB by default, resized whenever a
// device is made or released and the largest size asked for changes. A resize
// whose memory cannot be had leaves the cache's locks held: the device being
// made fails, and the next resize (the release of a later device) spins on
// those locks for ever. Every device here asks for no cache, so the cache is
// sized once, to Embree's smallest, by the first device and never again,
// whether that first sizing worked or not; and a device costs no 128 MiB of
// address space.

static constexpr const char* EMBREE_DEVICE_CONFIG = "tessellation_cache_size=0";

static std::mutex g_embree_mutex;
static RTCDevice g_embree_device = nullptr;
static u32 g_embree_refs = 0;

// Called inside Embree: nothing may leave it as an exception, not even a log
// line that found no memory.
static void _embree_error(void*, RTCError code, const char* message) {
    // Memory that runs out refuses the build that asked, which the work it
    // belongs to says in its own words.
    if (code == RTC_ERROR_OUT_OF_MEMORY) {
        _note_memory_refusal();
        return;
    }
    try {
        logging::error(logging::Category::RHI, "Embree error %d: %s", (int)code, message ? message : "");
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// The ray device's worker threads.
//
// Embree builds run on TBB's worker threads, which TBB starts when work first
// asks for them, from whichever thread asks, often from a worker that has just
// started (each wakes the next ones). A thread that cannot be started there (no
// address space left for its stack) is an exception on a thread nobody can
// catch it on, and the process ends. So the workers are started before the
// first Embree device is made, one at a time from the thread making it: each
// step asks for exactly one more worker (an arena of two slots holding one
// task that waits), so TBB starts that worker here, where a failure is an
// exception this code catches and the structure that needed the device is
// refused. Once they run, an arena held for the life of the process keeps
// TBB's pool and its workers, and later builds wake them instead of starting
// threads.

namespace {
struct Worker_Start {
    std::atomic<u32> arrived{0};
    std::atomic<u32> left{0};
    std::atomic<bool> release{false};
};
}  // namespace

static bool g_workers_started = false;  // under g_embree_mutex

// Waits up to `limit` for `value` to reach `at_least`.
static bool _wait_for(const std::atomic<u32>& value, u32 at_least, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (value.load(std::memory_order_acquire) < at_least) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Starts TBB's workers (once per process); false, with the reason logged, when
// one could not be started. A worker that is not there in time although its
// start raised nothing (a busy machine, or the pool has no idle worker left)
// ends the starting without a failure.
static bool _start_workers() {
    if (g_workers_started) return true;
    static tbb::task_arena* keep = nullptr;
    std::shared_ptr<Worker_Start> start;
    std::vector<std::unique_ptr<tbb::task_arena>> steps;
    u32 asked = 0;
    const char* failure = nullptr;
    std::string reason;
    try {
        if (!keep) {
            auto arena = std::make_unique<tbb::task_arena>();
            arena->initialize();
            keep = arena.release();
        }
        start = std::make_shared<Worker_Start>();
        const int concurrency = tbb::info::default_concurrency();
        const u32 workers = concurrency > 1 ? u32(concurrency - 1) : 0;
        steps.reserve(workers);
        for (u32 k = 0; k < workers; ++k) {
            steps.push_back(std::make_unique<tbb::task_arena>(2));
            asked++;  // a failed enqueue may still have queued its task
            steps.back()->enqueue([start] {
                start->arrived.fetch_add(1, std::memory_order_release);
                while (!start->release.load(std::memory_order_acquire)) std::this_thread::yield();
                start->left.fetch_add(1, std::memory_order_release);
            });
            if (!_wait_for(start->arrived, k + 1, std::chrono::milliseconds(500))) break;
        }
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        try {
            reason = e.what();
            failure = reason.c_str();
        } catch (...) {
            failure = "out of memory";
        }
    }
    if (start) {
        start->release.store(true, std::memory_order_release);
        // Tasks not run yet hold the shared state and end at once when they
        // do. A task queued for a worker that never started may never run:
        // its state is kept where it can be found, as the pool keeps the task.
        if (!_wait_for(start->left, asked, std::chrono::milliseconds(1000))) {
            try {
                static auto* unfinished = new std::vector<std::shared_ptr<Worker_Start>>();
                unfinished->push_back(start);
            } catch (...) {
            }
        }
    }
    if (failure) {
        logging::error(logging::Category::RHI, "The ray-tracing device could not start its worker threads (%s)",
                       failure);
        return false;
    }
    g_workers_started = true;
    return true;
}

static bool _embree_retain() {
    std::lock_guard<std::mutex> lock(g_embree_mutex);
    if (!g_embree_device) {
        if (!_start_workers()) return false;
        g_embree_device = rtcNewDevice(EMBREE_DEVICE_CONFIG);
        if (!g_embree_device) {
            _note_memory_refusal();  // its threads or their memory
            logging::error(logging::Category::RHI, "Cannot make the Embree device (error %d)",
                           (int)rtcGetDeviceError(nullptr));
            return false;
        }
        rtcSetDeviceErrorFunction(g_embree_device, _embree_error, nullptr);
    }
    g_embree_refs++;
    return true;
}

static void _embree_release() {
    std::lock_guard<std::mutex> lock(g_embree_mutex);
    if (g_embree_refs == 0 || --g_embree_refs > 0) return;
    rtcReleaseDevice(g_embree_device);
    g_embree_device = nullptr;
}

// Set while any object exists (every object holds a reference).
static RTCDevice _embree_device() { return g_embree_device; }

// ---------------------------------------------------------------------------
// Structure objects.

Accel_Object* accel_object_create(Accel_Level level) {
    if (!_embree_retain()) return nullptr;
    Accel_Object* object = new (std::nothrow) Accel_Object();
    if (!object) {
        _embree_release();
        return nullptr;
    }
    object->level = level;
    return object;
}

void accel_object_retain(Accel_Object* object) { ref_retain(object->refs); }

void accel_object_release(Accel_Object* object) {
    if (!object || !ref_release(object->refs)) return;
    if (object->scene) rtcReleaseScene(object->scene);
    cpu_buffer_destroy(object->instance_buffer);
    delete object;
    _embree_release();
}

// Replaces the object's scene with `scene` (may be null).
static void _swap_scene(Accel_Object* object, RTCScene scene) {
    RTCScene old = object->scene;
    object->scene = scene;
    if (old) rtcReleaseScene(old);
}

// Commits the scene; on failure releases it and returns null.
static RTCScene _commit(RTCScene scene, const Accel_Object* object) {
    rtcCommitScene(scene);
    RTCError error = rtcGetDeviceError(_embree_device());
    if (error == RTC_ERROR_NONE) return scene;
    if (error != RTC_ERROR_OUT_OF_MEMORY)
        logging::error(logging::Category::RHI, "Acceleration structure %q could not be built (Embree error %d)",
                       object->label, (int)error);
    rtcReleaseScene(scene);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Bottom-level builds.

static u32 _read_index(const u8* p, bool index_32) {
    if (index_32) {
        u32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Attaches geometry `id` made of the source's triangles. The vertex and index
// data are copied, so the built structure no longer reads the heaps: like a
// built structure on the GPU, it stays valid when they change or go away.
// Triangles that reach past the vertex data become degenerate (never hit);
// triangles beyond the index data are left out.
static void _attach_triangles(RTCScene scene, const Geometry_Source& s, u32 id, RTCBuildQuality quality,
                              const Accel_Object* object) {
    const u64 stride = s.primary_stride ? s.primary_stride : 12;
    u64 vertices = s.primary && s.primary_bytes >= 12 ? (s.primary_bytes - 12) / stride + 1 : 0;
    vertices = std::min<u64>(vertices, 0xFFFFFFFFull);
    const u64 index_size = s.index_32 ? 4 : 2;
    const u64 available = s.index ? s.index_bytes / (3 * index_size) : vertices / 3;
    u64 triangles = std::min<u64>({s.count, available, 0xFFFFFFFFull});
    if (triangles < s.count)
        logging::warn(logging::Category::RHI,
                      "Acceleration structure %q geometry %d: %d triangles described, the data holds %d",
                      object->label, id, s.count, triangles);
    if (triangles == 0 || vertices == 0) return;

    RTCDevice device = _embree_device();
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    if (!geometry) return;
    float* v = (float*)rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12,
                                               (size_t)vertices);
    u32* index = (u32*)rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12,
                                               (size_t)triangles);
    if (!v || !index) {
        rtcReleaseGeometry(geometry);
        return;
    }
    if (stride == 12) {
        std::memcpy(v, s.primary, (size_t)(vertices * 12));
    } else {
        for (u64 i = 0; i < vertices; ++i) std::memcpy(v + 3 * i, s.primary + i * stride, 12);
    }
    for (u64 t = 0; t < triangles; ++t) {
        u32 a, b, c;
        if (s.index) {
            const u8* p = s.index + t * 3 * index_size;
            a = _read_index(p, s.index_32);
            b = _read_index(p + index_size, s.index_32);
            c = _read_index(p + 2 * index_size, s.index_32);
        } else {
            a = (u32)(3 * t);
            b = a + 1;
            c = a + 2;
        }
        if (a >= vertices || b >= vertices || c >= vertices) a = b = c = 0;
        index[3 * t] = a;
        index[3 * t + 1] = b;
        index[3 * t + 2] = c;
    }
    rtcSetGeometryBuildQuality(geometry, quality);
    rtcCommitGeometry(geometry);
    rtcAttachGeometryByID(scene, geometry, id);
    rtcReleaseGeometry(geometry);
}

// ---------------------------------------------------------------------------
// Bounding boxes: user geometry whose primitives are the boxes themselves. A
// ray hits a box where it crosses the box's surface: where it enters, or,
// starting inside, where it leaves.

// The distance at which the ray crosses the surface of `box` within
// [tnear, tfar], and the axis of the face crossed (sign: the side). False
// when it does not, or when the box is not a box (a minimum above its
// maximum, or not finite).
static bool _box_crossing(const float* box, const float org[3], const float dir[3], float tnear, float tfar,
                          float* t, int* face) {
    float enter = -INFINITY, leave = INFINITY;
    int enter_face = 0, leave_face = 0;
    for (int a = 0; a < 3; ++a) {
        const float lo = box[a], hi = box[3 + a];
        if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) return false;
        if (dir[a] == 0.0f) {
            if (org[a] < lo || org[a] > hi) return false;
            continue;
        }
        float t0 = (lo - org[a]) / dir[a], t1 = (hi - org[a]) / dir[a];
        int f0 = -(a + 1), f1 = a + 1;
        if (t0 > t1) {
            std::swap(t0, t1);
            std::swap(f0, f1);
        }
        if (t0 > enter) {
            enter = t0;
            enter_face = f0;
        }
        if (t1 < leave) {
            leave = t1;
            leave_face = f1;
        }
    }
    if (!(enter <= leave)) return false;
    // A face of 0 is no crossing at all: every axis was either not crossed
    // (no direction along it) or crossed at an infinite distance.
    if (enter_face != 0 && enter >= tnear && enter <= tfar) {
        *t = enter;
        *face = enter_face;
        return true;
    }
    if (leave_face != 0 && leave >= tnear && leave <= tfar) {
        *t = leave;
        *face = leave_face;
        return true;
    }
    return false;
}

static void _box_bounds(const RTCBoundsFunctionArguments* args) {
    const float* box = static_cast<const float*>(args->geometryUserPtr) + 6 * (size_t)args->primID;
    RTCBounds* b = args->bounds_o;
    b->lower_x = box[0];
    b->lower_y = box[1];
    b->lower_z = box[2];
    b->upper_x = box[3];
    b->upper_y = box[4];
    b->upper_z = box[5];
}

static void _box_intersect(const RTCIntersectFunctionNArguments* args) {
    const float* box = static_cast<const float*>(args->geometryUserPtr) + 6 * (size_t)args->primID;
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, args->N);
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        const RTCRay r = rtcGetRayFromRayN(rays, args->N, i);
        const float org[3] = {r.org_x, r.org_y, r.org_z}, dir[3] = {r.dir_x, r.dir_y, r.dir_z};
        float t;
        int face;
        if (!_box_crossing(box, org, dir, r.tnear, r.tfar, &t, &face)) continue;
        RTCRayN_tfar(rays, args->N, i) = t;
        RTCHit hit = {};
        const int axis = (face < 0 ? -face : face) - 1;
        (&hit.Ng_x)[axis] = face < 0 ? -1.0f : 1.0f;
        hit.primID = args->primID;
        hit.geomID = args->geomID;
        for (unsigned l = 0; l < RTC_MAX_INSTANCE_LEVEL_COUNT; ++l) hit.instID[l] = args->context->instID[l];
        rtcCopyHitToHitN(hits, &hit, args->N, i);
    }
}

static void _box_occluded(const RTCOccludedFunctionNArguments* args) {
    const float* box = static_cast<const float*>(args->geometryUserPtr) + 6 * (size_t)args->primID;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        const RTCRay r = rtcGetRayFromRayN(args->ray, args->N, i);
        const float org[3] = {r.org_x, r.org_y, r.org_z}, dir[3] = {r.dir_x, r.dir_y, r.dir_z};
        float t;
        int face;
        // A found occluder sets tfar to -inf, as Embree does for its own
        // geometry.
        if (_box_crossing(box, org, dir, r.tnear, r.tfar, &t, &face)) RTCRayN_tfar(args->ray, args->N, i) = -INFINITY;
    }
}

// Attaches geometry `id` made of the source's boxes, copied into `boxes`
// (six floats a box), which the geometry reads from then on through its user
// data. Boxes described beyond the data are left out.
static void _attach_boxes(RTCScene scene, const Geometry_Source& s, u32 id, RTCBuildQuality quality,
                          const Accel_Object* object, std::vector<float>* boxes) {
    const u64 stride = s.primary_stride ? s.primary_stride : 24;
    const u64 available = s.primary && s.primary_bytes >= 24 ? (s.primary_bytes - 24) / stride + 1 : 0;
    const u64 count = std::min<u64>({s.count, available, 0xFFFFFFFFull});
    if (count < s.count)
        logging::warn(logging::Category::RHI,
                      "Acceleration structure %q geometry %d: %d bounding boxes described, the data holds %d",
                      object->label, id, s.count, count);
    if (count == 0) return;
    boxes->resize((size_t)count * 6);
    for (u64 i = 0; i < count; ++i) std::memcpy(boxes->data() + 6 * i, s.primary + i * stride, 24);

    RTCGeometry geometry = rtcNewGeometry(_embree_device(), RTC_GEOMETRY_TYPE_USER);
    if (!geometry) return;
    rtcSetGeometryUserPrimitiveCount(geometry, (unsigned)count);
    rtcSetGeometryUserData(geometry, boxes->data());
    rtcSetGeometryBoundsFunction(geometry, _box_bounds, nullptr);
    rtcSetGeometryIntersectFunction(geometry, _box_intersect);
    rtcSetGeometryOccludedFunction(geometry, _box_occluded);
    rtcSetGeometryBuildQuality(geometry, quality);
    rtcCommitGeometry(geometry);
    rtcAttachGeometryByID(scene, geometry, id);
    rtcReleaseGeometry(geometry);
}

// ---------------------------------------------------------------------------
// Curves: Embree's curve geometry of the described type and basis. A linear
// segment is two consecutive control points from the one its index names; a
// segment of the cubic bases (Bezier, B-spline, Catmull-Rom) is four, since
// a cubic cannot be drawn from fewer.

// Set as the user data of curve geometry: the culling filter leaves hits on
// geometry with user data alone (culling is for triangles).
static const u8 CURVE_MARKER = 0;

static RTCGeometryType _curve_geometry_type(u32 basis, bool flat) {
    switch (basis) {
        case 2: return flat ? RTC_GEOMETRY_TYPE_FLAT_BEZIER_CURVE : RTC_GEOMETRY_TYPE_ROUND_BEZIER_CURVE;
        case 3: return flat ? RTC_GEOMETRY_TYPE_FLAT_BSPLINE_CURVE : RTC_GEOMETRY_TYPE_ROUND_BSPLINE_CURVE;
        case 4: return flat ? RTC_GEOMETRY_TYPE_FLAT_CATMULL_ROM_CURVE : RTC_GEOMETRY_TYPE_ROUND_CATMULL_ROM_CURVE;
        default: return flat ? RTC_GEOMETRY_TYPE_FLAT_LINEAR_CURVE : RTC_GEOMETRY_TYPE_ROUND_LINEAR_CURVE;
    }
}

static u32 _curve_segment_points(u32 basis) { return basis >= 2 && basis <= 4 ? 4u : 2u; }

// Attaches geometry `id` made of the source's curve segments. Control points
// and radii are copied into one buffer of (x, y, z, radius), the segment
// indices into another. Curves need their index and radius data; without
// either the geometry adds nothing. Segments that reach past the control
// points, or use a control point whose radius is negative or not finite, are
// pointed at a block of unusable (NaN) control points, which the build leaves
// out, so every other segment keeps its primitive id. Segments described
// beyond the index data are left out.
static void _attach_curves(RTCScene scene, const Geometry_Source& s, u32 id, RTCBuildQuality quality,
                           const Accel_Object* object) {
    if (!s.index || !s.radius) {
        if (s.count > 0)
            logging::warn(logging::Category::RHI,
                          "Acceleration structure %q geometry %d: curves without %s data are left out", object->label,
                          id, !s.index ? "index" : "radius");
        return;
    }
    const u64 stride = s.primary_stride ? s.primary_stride : 12;
    const u64 radius_stride = s.radius_stride ? s.radius_stride : 4;
    const u64 in_points = s.primary && s.primary_bytes >= 12 ? (s.primary_bytes - 12) / stride + 1 : 0;
    const u64 in_radii = s.radius_bytes >= 4 ? (s.radius_bytes - 4) / radius_stride + 1 : 0;
    const u64 points = std::min<u64>({s.control_point_count, in_points, in_radii, 0xFFFFFFFFull - 4});
    if (points < s.control_point_count)
        logging::warn(logging::Category::RHI,
                      "Acceleration structure %q geometry %d: %d control points described, the data holds %d",
                      object->label, id, s.control_point_count, points);
    const u64 index_size = s.index_32 ? 4 : 2;
    const u64 segments = std::min<u64>({s.count, s.index_bytes / index_size, 0xFFFFFFFFull});
    if (segments < s.count)
        logging::warn(logging::Category::RHI,
                      "Acceleration structure %q geometry %d: %d curve segments described, the data holds %d",
                      object->label, id, s.count, segments);
    if (segments == 0 || points == 0) return;

    const u32 per_segment = _curve_segment_points(s.curve_basis);
    RTCGeometry geometry = rtcNewGeometry(_embree_device(), _curve_geometry_type(s.curve_basis, s.curve_type == 1));
    if (!geometry) return;
    float* v = (float*)rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 16,
                                               (size_t)points + 4);
    u32* index = (u32*)rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT, 4,
                                               (size_t)segments);
    if (!v || !index) {
        rtcReleaseGeometry(geometry);
        return;
    }
    const float nan = std::nanf("");
    for (u64 i = 0; i < points; ++i) {
        float* p = v + 4 * i;
        std::memcpy(p, s.primary + i * stride, 12);
        std::memcpy(p + 3, s.radius + i * radius_stride, 4);
        if (!(p[3] >= 0.0f) || !std::isfinite(p[3])) p[0] = nan;
    }
    for (u64 i = points; i < points + 4; ++i)
        for (int k = 0; k < 4; ++k) v[4 * i + k] = nan;
    for (u64 i = 0; i < segments; ++i) {
        const u64 first = _read_index(s.index + i * index_size, s.index_32);
        index[i] = first + per_segment <= points ? (u32)first : (u32)points;
    }
    rtcSetGeometryUserData(geometry, (void*)&CURVE_MARKER);
    rtcSetGeometryBuildQuality(geometry, quality);
    rtcCommitGeometry(geometry);
    rtcAttachGeometryByID(scene, geometry, id);
    rtcReleaseGeometry(geometry);
}

void accel_build_bottom(Accel_Object* object, const Primitive_Descriptor& descriptor) {
    RTCScene scene = rtcNewScene(_embree_device());
    if (!scene) return;
    const RTCBuildQuality quality =
        (descriptor.flags & BLAS_FLAG_PREFER_FAST_INTERSECTION) ? RTC_BUILD_QUALITY_HIGH : RTC_BUILD_QUALITY_MEDIUM;
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);
    rtcSetSceneBuildQuality(scene, quality);
    auto content = std::make_shared<Bottom_Content>();
    size_t box_geometries = 0;
    for (const Geometry_Source& s : descriptor.geometries) {
        content->kinds.push_back(s.kind);
        if (s.kind != Geometry_Kind::Triangles) content->triangles_only = false;
        if (s.kind == Geometry_Kind::Bounding_Boxes) box_geometries++;
    }
    // Sized once: the box geometries keep pointers into it.
    content->boxes.resize(box_geometries);
    size_t next_box = 0;
    for (size_t i = 0; i < descriptor.geometries.size(); ++i) {
        const Geometry_Source& s = descriptor.geometries[i];
        switch (s.kind) {
            case Geometry_Kind::Triangles: _attach_triangles(scene, s, (u32)i, quality, object); break;
            case Geometry_Kind::Bounding_Boxes:
                _attach_boxes(scene, s, (u32)i, quality, object, &content->boxes[next_box++]);
                break;
            case Geometry_Kind::Curves: _attach_curves(scene, s, (u32)i, quality, object); break;
        }
    }
    // The old content goes after the old scene that reads it.
    std::shared_ptr<const Bottom_Content> old = std::move(object->content);
    object->triangles_only = content->triangles_only;
    object->content = std::move(content);
    _swap_scene(object, _commit(scene, object));
}

// ---------------------------------------------------------------------------
// Top-level builds.

static bool _finite(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Whether the linear part of a 3x4 column-major transform has no usable
// inverse: its columns lie in one plane (or a line), whatever their lengths.
static bool _flattening(const float t[4][3]) {
    const maths::Vec3 c0 = maths::load3(t[0]), c1 = maths::load3(t[1]), c2 = maths::load3(t[2]);
    const float det = maths::dot(c0, maths::cross(c1, c2));
    return !(std::fabs(det) > 1e-6f * maths::length(c0) * maths::length(c1) * maths::length(c2)) ||
           !std::isfinite(1.0f / det);
}

void accel_build_top(Accel_Object* object, const Accel_Object* const* structures, u32 structure_count,
                     const u8* has_structure, u32 count) {
    RTCDevice device = _embree_device();
    RTCScene scene = rtcNewScene(device);
    if (!scene) return;
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);
    const Cpu_Buffer* buffer = object->instance_buffer;
    if (!buffer) count = 0;
    else count = (u32)std::min<u64>(count, buffer->length / INSTANCE_DESCRIPTOR_BYTES);
    std::vector<Accel_Instance_Info> infos(count);
    std::vector<std::shared_ptr<const Bottom_Content>> contents;
    std::vector<u8> content_kept(structure_count, 0);
    bool triangles_only = true;
    for (u32 i = 0; i < count; ++i) {
        Instance_Descriptor d;
        std::memcpy(&d, buffer->contents + (u64)i * INSTANCE_DESCRIPTOR_BYTES, sizeof d);
        // Left out: instances without a structure (their index 0 would name
        // another instance's structure), instances no ray mask can select,
        // structures not built yet, transforms that are not finite and
        // transforms without an inverse (rays reach an instance through it).
        if (!has_structure[i] || d.mask == 0 || d.acceleration_structure_index >= structure_count) continue;
        const Accel_Object* blas = structures[d.acceleration_structure_index];
        if (!blas->scene || !_finite(&d.transform[0][0], 12) || _flattening(d.transform)) continue;
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        if (!geometry) continue;
        rtcSetGeometryInstancedScene(geometry, blas->scene);
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, &d.transform[0][0]);
        rtcSetGeometryMask(geometry, d.mask);
        rtcCommitGeometry(geometry);
        rtcAttachGeometryByID(scene, geometry, i);
        rtcReleaseGeometry(geometry);
        Accel_Instance_Info& info = infos[i];
        const maths::Vec3 c0 = maths::load3(d.transform[0]), c1 = maths::load3(d.transform[1]),
                          c2 = maths::load3(d.transform[2]);
        maths::store3(info.normal_matrix[0], maths::cross(c1, c2));
        maths::store3(info.normal_matrix[1], maths::cross(c2, c0));
        maths::store3(info.normal_matrix[2], maths::cross(c0, c1));
        info.options = d.options;
        info.content = blas->content.get();
        if (blas->content && !content_kept[d.acceleration_structure_index]) {
            content_kept[d.acceleration_structure_index] = 1;
            contents.push_back(blas->content);
            triangles_only = triangles_only && blas->content->triangles_only;
        }
    }
    // The old contents go after the old scene that reads them.
    std::vector<std::shared_ptr<const Bottom_Content>> old = std::move(object->instanced_content);
    object->instances = std::move(infos);
    object->instanced_content = std::move(contents);
    object->triangles_only = triangles_only;
    _swap_scene(object, _commit(scene, object));
}

// ---------------------------------------------------------------------------
// Ray queries.

namespace {
// The intersection context with what the culling filter needs.
struct Query_Context {
    RTCIntersectContext base;
    const Accel_Object* object;
    float direction[3];
    u32 cull;  // LMK_RAY_CULL_* bits
};
}  // namespace

static const u32 INVALID_ID = RTC_INVALID_GEOMETRY_ID;

// Whether the triangle with object-space winding normal `ng` hit by instance
// `instance` faces the world-space direction `d`: it does when its vertices
// appear clockwise from the ray origin, that is when the transformed normal
// points along the ray.
static bool _front_facing(const Accel_Object* object, u32 instance, const float ng[3], const float d[3],
                          u32* options) {
    float n[3] = {ng[0], ng[1], ng[2]};
    *options = 0;
    if (instance != INVALID_ID && instance < object->instances.size()) {
        const Accel_Instance_Info& info = object->instances[instance];
        for (int k = 0; k < 3; ++k)
            n[k] = info.normal_matrix[0][k] * ng[0] + info.normal_matrix[1][k] * ng[1] + info.normal_matrix[2][k] * ng[2];
        *options = info.options;
    }
    return n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > 0.0f;
}

static void _cull_filter(const RTCFilterFunctionNArguments* args) {
    // Culling is for triangles: curves carry user data (boxes never reach
    // the filter).
    if (args->geometryUserPtr) return;
    const Query_Context* q = reinterpret_cast<const Query_Context*>(args->context);
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        float ng[3] = {RTCHitN_Ng_x(args->hit, args->N, i), RTCHitN_Ng_y(args->hit, args->N, i),
                       RTCHitN_Ng_z(args->hit, args->N, i)};
        u32 options = 0;
        bool front = _front_facing(q->object, args->context->instID[0], ng, q->direction, &options);
        if (options & INSTANCE_OPTION_DISABLE_TRIANGLE_CULLING) continue;
        if ((front && (q->cull & LMK_RAY_CULL_FRONT)) || (!front && (q->cull & LMK_RAY_CULL_BACK))) args->valid[i] = 0;
    }
}

// The scene to query, or null when the query misses at once.
static RTCScene _query_scene(const void* structure) {
    const Accel_Object* object = static_cast<const Accel_Object*>(structure);
    if (!object || object->kind != LMK_OBJECT_KIND_ACCELERATION_STRUCTURE) return nullptr;
    return object->scene;
}

// Fills the Embree ray; false for rays that cannot hit anything (not finite,
// or an empty interval).
static bool _make_ray(const Lmk_Ray_Desc* r, RTCRay* ray) {
    // x - x is 0 for finite x and NaN for infinities and NaN.
    const float o = (r->origin[0] - r->origin[0]) + (r->origin[1] - r->origin[1]) + (r->origin[2] - r->origin[2]);
    const float d = (r->direction[0] - r->direction[0]) + (r->direction[1] - r->direction[1]) +
                    (r->direction[2] - r->direction[2]);
    if (o + d != 0.0f) return false;
    if (!(r->min_distance <= r->max_distance)) return false;  // also catches NaN
    ray->org_x = r->origin[0];
    ray->org_y = r->origin[1];
    ray->org_z = r->origin[2];
    ray->tnear = std::max(r->min_distance, 0.0f);
    ray->dir_x = r->direction[0];
    ray->dir_y = r->direction[1];
    ray->dir_z = r->direction[2];
    ray->time = 0.0f;
    ray->tfar = r->max_distance;
    ray->mask = r->mask;
    ray->id = 0;
    ray->flags = 0;
    return ray->tnear <= ray->tfar;
}

static void _init_context(Query_Context* q, const void* structure, const Lmk_Ray_Desc* r) {
    rtcInitIntersectContext(&q->base);
    q->cull = r->flags & (LMK_RAY_CULL_FRONT | LMK_RAY_CULL_BACK);
    if (!q->cull) return;
    q->base.filter = _cull_filter;
    q->object = static_cast<const Accel_Object*>(structure);
    q->direction[0] = r->direction[0];
    q->direction[1] = r->direction[1];
    q->direction[2] = r->direction[2];
}

static void _clear_hit(RTCRayHit* rh) {
    rh->hit.geomID = INVALID_ID;
    rh->hit.primID = INVALID_ID;
    rh->hit.instID[0] = INVALID_ID;
}

// The kind of geometry `geometry` of instance `instance` of a scene that
// holds more than triangles.
static Geometry_Kind _hit_kind(const Accel_Object* object, u32 instance, u32 geometry) {
    const Bottom_Content* content = object->content.get();
    if (instance != INVALID_ID)
        content = instance < object->instances.size() ? object->instances[instance].content : nullptr;
    if (!content || geometry >= content->kinds.size()) return Geometry_Kind::Triangles;
    return content->kinds[geometry];
}

// The hit record of traced ray `r` (left as it is on a miss).
static void _report_hit(const void* structure, const RTCRayHit& rh, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* hit) {
    if (rh.hit.geomID == INVALID_ID) return;
    const Accel_Object* object = static_cast<const Accel_Object*>(structure);
    const u32 instance = rh.hit.instID[0];
    hit->type = LMK_HIT_TRIANGLE;
    hit->distance = rh.ray.tfar;
    hit->primitive_id = rh.hit.primID;
    hit->geometry_id = rh.hit.geomID;
    hit->instance_id = instance == INVALID_ID ? 0 : instance;
    hit->u = rh.hit.u;
    hit->v = rh.hit.v;
    if (!object->triangles_only) {
        // Boxes report no position on the surface, curves the parameter
        // along the segment; neither faces a way.
        switch (_hit_kind(object, instance, rh.hit.geomID)) {
            case Geometry_Kind::Triangles: break;
            case Geometry_Kind::Bounding_Boxes:
                hit->type = LMK_HIT_BOUNDING_BOX;
                hit->u = hit->v = 0.0f;
                return;
            case Geometry_Kind::Curves:
                hit->type = LMK_HIT_CURVE;
                hit->v = 0.0f;
                return;
        }
    }
    if (r->flags & LMK_RAY_SKIP_FACING) {
        hit->front_facing = 0;
        return;
    }
    const float ng[3] = {rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
    u32 options;
    hit->front_facing = _front_facing(object, instance, ng, r->direction, &options);
}

void accel_intersect_closest(void*, const void* structure, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* hit) {
    RTCScene scene = _query_scene(structure);
    if (!scene) return;
    RTCRayHit rh;
    if (!_make_ray(r, &rh.ray)) return;
    _clear_hit(&rh);
    Query_Context q;
    _init_context(&q, structure, r);
    rtcIntersect1(scene, &q.base, &rh);
    _report_hit(structure, rh, r, hit);
}

void accel_intersect_closest_group(void* context, const void* structure, const Lmk_Ray_Desc* rays, Lmk_Ray_Hit* hits,
                                   uint32_t count) {
    RTCScene scene = _query_scene(structure);
    if (!scene) return;
    // Culled rays need the filter with their own direction: one by one. The
    // rest go to Embree as a stream, which traces coherent rays as packets.
    constexpr u32 STREAM = 64;
    RTCRayHit stream[STREAM];
    u32 slot[STREAM];
    for (u32 first = 0; first < count; first += STREAM) {
        const u32 end = std::min(count, first + STREAM);
        u32 n = 0;
        bool coherent = true;
        for (u32 i = first; i < end; ++i) {
            const Lmk_Ray_Desc* r = &rays[i];
            if (r->flags & (LMK_RAY_CULL_FRONT | LMK_RAY_CULL_BACK)) {
                accel_intersect_closest(context, structure, r, &hits[i]);
                continue;
            }
            if (!_make_ray(r, &stream[n].ray)) continue;
            _clear_hit(&stream[n]);
            coherent = coherent && (r->flags & LMK_RAY_COHERENT);
            slot[n++] = i;
        }
        if (n == 0) continue;
        RTCIntersectContext c;
        rtcInitIntersectContext(&c);
        c.flags = coherent ? RTC_INTERSECT_CONTEXT_FLAG_COHERENT : RTC_INTERSECT_CONTEXT_FLAG_INCOHERENT;
        rtcIntersect1M(scene, &c, stream, n, sizeof(RTCRayHit));
        for (u32 k = 0; k < n; ++k) _report_hit(structure, stream[k], &rays[slot[k]], &hits[slot[k]]);
    }
}

void accel_intersect_any(void* context, const void* structure, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* hit) {
    RTCScene scene = _query_scene(structure);
    if (!scene) return;
    // An occlusion query does not say what it found. Where that is not
    // always a triangle, the closest hit answers instead: a hit like any
    // other, which tells its kind.
    if (!static_cast<const Accel_Object*>(structure)->triangles_only) {
        accel_intersect_closest(context, structure, r, hit);
        return;
    }
    RTCRay ray;
    if (!_make_ray(r, &ray)) return;
    Query_Context q;
    _init_context(&q, structure, r);
    rtcOccluded1(scene, &q.base, &ray);
    // A found occluder sets tfar to -inf; which one it was is not reported.
    if (ray.tfar < 0.0f) hit->type = LMK_HIT_TRIANGLE;
}

void accel_intersect_any_group(void* context, const void* structure, const Lmk_Ray_Desc* rays, Lmk_Ray_Hit* hits,
                               uint32_t count) {
    RTCScene scene = _query_scene(structure);
    if (!scene) return;
    if (!static_cast<const Accel_Object*>(structure)->triangles_only) {
        for (u32 i = 0; i < count; ++i) accel_intersect_any(context, structure, &rays[i], &hits[i]);
        return;
    }
    // Packets of 8 with the default (incoherent) traversal: Embree then
    // traces the lanes together while they stay together and one by one once
    // they part, which suits shadow rays from neighbouring pixels. Culled
    // rays need the filter with their own direction: one by one.
    constexpr u32 WIDTH = 8;
    alignas(32) RTCRay8 packet;
    alignas(32) int valid[WIDTH];
    u32 slot[WIDTH];
    RTCIntersectContext c;
    rtcInitIntersectContext(&c);
    u32 next = 0;
    while (next < count) {
        u32 n = 0;
        for (; next < count && n < WIDTH; ++next) {
            const Lmk_Ray_Desc* r = &rays[next];
            if (r->flags & (LMK_RAY_CULL_FRONT | LMK_RAY_CULL_BACK)) {
                accel_intersect_any(context, structure, r, &hits[next]);
                continue;
            }
            RTCRay ray;
            if (!_make_ray(r, &ray)) continue;
            packet.org_x[n] = ray.org_x;
            packet.org_y[n] = ray.org_y;
            packet.org_z[n] = ray.org_z;
            packet.tnear[n] = ray.tnear;
            packet.dir_x[n] = ray.dir_x;
            packet.dir_y[n] = ray.dir_y;
            packet.dir_z[n] = ray.dir_z;
            packet.time[n] = 0.0f;
            packet.tfar[n] = ray.tfar;
            packet.mask[n] = ray.mask;
            packet.id[n] = 0;
            packet.flags[n] = 0;
            slot[n++] = next;
        }
        if (n == 0) continue;
        for (u32 k = 0; k < WIDTH; ++k) valid[k] = k < n ? -1 : 0;
        rtcOccluded8(valid, scene, &c, &packet);
        // A found occluder sets tfar to -inf.
        for (u32 k = 0; k < n; ++k)
            if (packet.tfar[k] < 0.0f) hits[slot[k]].type = LMK_HIT_TRIANGLE;
    }
}

}  // namespace rhi
