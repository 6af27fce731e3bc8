// Acceleration structures as Embree scenes: the shared Embree device, structure
// objects, the builds run when a queue reaches them, and the ray queries that
// compiled kernels make through the prelude.

#include "rhi/acceleration_structure_cpu.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "logging/logger.h"
#include "rhi/device_cpu.h"

namespace rhi {

// ---------------------------------------------------------------------------
// The Embree device: made with the first structure object, released with the
// last.

static std::mutex g_embree_mutex;
static RTCDevice g_embree_device = nullptr;
static u32 g_embree_refs = 0;

static void _embree_error(void*, RTCError code, const char* message) {
    logging::error(logging::Category::RHI, "Embree error %d: %s", (int)code, message ? message : "");
}

static bool _embree_retain() {
    std::lock_guard<std::mutex> lock(g_embree_mutex);
    if (!g_embree_device) {
        g_embree_device = rtcNewDevice(nullptr);
        if (!g_embree_device) {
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

void accel_build_bottom(Accel_Object* object, const Primitive_Descriptor& descriptor) {
    RTCScene scene = rtcNewScene(_embree_device());
    if (!scene) return;
    const RTCBuildQuality quality =
        (descriptor.flags & BLAS_FLAG_PREFER_FAST_INTERSECTION) ? RTC_BUILD_QUALITY_HIGH : RTC_BUILD_QUALITY_MEDIUM;
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);
    rtcSetSceneBuildQuality(scene, quality);
    for (size_t i = 0; i < descriptor.geometries.size(); ++i) {
        const Geometry_Source& s = descriptor.geometries[i];
        // Bounding boxes and curves keep their geometry ids but add nothing
        // that a triangle ray query can hit.
        if (s.kind == Geometry_Kind::Triangles) _attach_triangles(scene, s, (u32)i, quality, object);
    }
    _swap_scene(object, _commit(scene, object));
}

// ---------------------------------------------------------------------------
// Top-level builds.

static bool _finite(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

static void _cross(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Whether the linear part of a 3x4 column-major transform has no usable
// inverse: its columns lie in one plane (or a line), whatever their lengths.
static bool _flattening(const float t[4][3]) {
    float c12[3];
    _cross(t[1], t[2], c12);
    const float det = t[0][0] * c12[0] + t[0][1] * c12[1] + t[0][2] * c12[2];
    auto len = [](const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    return !(std::fabs(det) > 1e-6f * len(t[0]) * len(t[1]) * len(t[2])) || !std::isfinite(1.0f / det);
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
        _cross(d.transform[1], d.transform[2], info.normal_matrix[0]);
        _cross(d.transform[2], d.transform[0], info.normal_matrix[1]);
        _cross(d.transform[0], d.transform[1], info.normal_matrix[2]);
        info.options = d.options;
    }
    object->instances = std::move(infos);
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

// The hit record of traced ray `r` (left as it is on a miss).
static void _report_hit(const void* structure, const RTCRayHit& rh, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* hit) {
    if (rh.hit.geomID == INVALID_ID) return;
    const u32 instance = rh.hit.instID[0];
    hit->type = LMK_HIT_TRIANGLE;
    hit->distance = rh.ray.tfar;
    hit->primitive_id = rh.hit.primID;
    hit->geometry_id = rh.hit.geomID;
    hit->instance_id = instance == INVALID_ID ? 0 : instance;
    hit->u = rh.hit.u;
    hit->v = rh.hit.v;
    if (r->flags & LMK_RAY_SKIP_FACING) {
        hit->front_facing = 0;
        return;
    }
    const float ng[3] = {rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
    u32 options;
    hit->front_facing =
        _front_facing(static_cast<const Accel_Object*>(structure), instance, ng, r->direction, &options);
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

void accel_intersect_any(void*, const void* structure, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* hit) {
    RTCScene scene = _query_scene(structure);
    if (!scene) return;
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
