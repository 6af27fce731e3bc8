#pragma once
// Ray queries of the shading dialect (part of the prelude: include
// "rhi/prelude/prelude.h"). Source brings them in with
// `using namespace metal::raytracing;` as usual.
//
// The intersector hands each query to the host's ray-tracing layer through the
// services table of rhi/prelude/host_services.h (the global `lmk_host_services`
// that the loader sets). Without services, without a structure, or when the
// structure's object is dead, every query misses.

#include <stddef.h>

#include "rhi/prelude/host_services.h"
#include "rhi/prelude/resources.h"

extern "C" {
// Set by the loader after the library is loaded (see host_services.h).
[[gnu::visibility("protected")]] inline const Lmk_Host_Services* lmk_host_services = nullptr;
}

namespace metal {
namespace raytracing {

struct ray {
    float3 origin;
    float3 direction;
    float min_distance;
    float max_distance;

    ray() : origin(0.0f), direction(0.0f), min_distance(0.0f), max_distance(__builtin_inff()) {}
    ray(float3 o, float3 d, float min_d = 0.0f, float max_d = __builtin_inff())
        : origin(o), direction(d), min_distance(min_d), max_distance(max_d) {}
};

enum class intersection_type { none, triangle, bounding_box, curve };
static_assert((uint32_t)intersection_type::triangle == LMK_HIT_TRIANGLE &&
                  (uint32_t)intersection_type::bounding_box == LMK_HIT_BOUNDING_BOX &&
                  (uint32_t)intersection_type::curve == LMK_HIT_CURVE,
              "hit types are the values of intersection_type");
enum class forced_opacity { none, opaque, non_opaque };
enum class triangle_cull_mode { none, front, back };
enum class geometry_type { none, triangle, bounding_box, curve };
enum class opacity_cull_mode { none, opaque, non_opaque };

// Tags naming what a query works on and reports.
struct triangle_data {};
struct instancing {};
struct world_space_data {};

// A top-level (instance) structure: the address of the host object in a
// resource heap slot.
template <class... Tags>
struct acceleration_structure {
    const void* object_;
    bool is_null() const { return object_ == nullptr; }
};
typedef acceleration_structure<instancing> instance_acceleration_structure;
static_assert(sizeof(instance_acceleration_structure) == 8, "structure handle is one descriptor slot");

template <class... Tags>
struct intersection_result {
    intersection_type type = intersection_type::none;
    float distance = 0.0f;
    uint primitive_id = 0;
    uint geometry_id = 0;
    uint instance_id = 0;
    uint user_instance_id = 0;
    float2 triangle_barycentric_coord = float2(0.0f);
    bool triangle_front_facing = false;
    float curve_parameter = 0.0f;
};

// The dialect's result from the host's hit record.
template <class... Tags>
inline intersection_result<Tags...> lmk_intersection_result(const Lmk_Ray_Hit& hit) {
    intersection_result<Tags...> result;
    if (hit.type == LMK_HIT_NONE || hit.type > LMK_HIT_CURVE) return result;
    result.type = (intersection_type)hit.type;
    result.distance = hit.distance;
    result.primitive_id = hit.primitive_id;
    result.geometry_id = hit.geometry_id;
    result.instance_id = hit.instance_id;
    result.user_instance_id = hit.instance_id;
    if (hit.type == LMK_HIT_TRIANGLE) {
        result.triangle_barycentric_coord = float2(hit.u, hit.v);
        result.triangle_front_facing = hit.front_facing != 0;
    } else if (hit.type == LMK_HIT_CURVE) {
        result.curve_parameter = hit.u;
    }
    return result;
}

// A group service of the table, or null when the table (from a host that
// predates it) ends before it.
typedef void (*lmk_group_query)(void*, const void*, const Lmk_Ray_Desc*, Lmk_Ray_Hit*, uint32_t);
inline lmk_group_query lmk_group_service(const Lmk_Host_Services* services,
                                         lmk_group_query Lmk_Host_Services::*member) {
    const size_t end = (size_t)((const char*)&(services->*member) - (const char*)services) + sizeof(lmk_group_query);
    return services->struct_size >= end ? services->*member : nullptr;
}

template <class... Tags>
struct intersector {
    bool accept_any_ = false;
    forced_opacity opacity_ = forced_opacity::none;
    triangle_cull_mode cull_ = triangle_cull_mode::none;
    bool facing_ = true;

    void accept_any_intersection(bool accept) { accept_any_ = accept; }
    void assume_geometry_type(geometry_type) {}
    void force_opacity(forced_opacity o) { opacity_ = o; }
    void set_triangle_cull_mode(triangle_cull_mode m) { cull_ = m; }
    void set_opacity_cull_mode(opacity_cull_mode) {}
    void assume_identity_transforms(bool) {}
    // CPU extension: whether the caller reads triangle_front_facing (it does
    // unless told otherwise). Off, the host need not work it out (an instance
    // transform per hit) and the results report false.
    void report_front_facing(bool report) { facing_ = report; }

    // Inlined where it is asked (one query per shadow ray): the call and the
    // copy of the result through memory cost more than the few lines here.
    template <class... S>
    __attribute__((always_inline)) intersection_result<Tags...> intersect(const ray& r,
                                                                          const acceleration_structure<S...>& structure,
                                                                          uint mask = 0xFFu) const {
        intersection_result<Tags...> result;
        const Lmk_Host_Services* services = lmk_host_services;
        const uint32_t* object = static_cast<const uint32_t*>(structure.object_);
        if (!services || !object || *object != LMK_OBJECT_KIND_ACCELERATION_STRUCTURE) return result;
        auto fn = accept_any_ ? services->intersect_any : services->intersect_closest;
        if (!fn) return result;
        Lmk_Ray_Desc desc = describe(r, mask, 0u);
        Lmk_Ray_Hit hit = {};
        fn(services->context, structure.object_, &desc, &hit);
        return lmk_intersection_result<Tags...>(hit);
    }

    // CPU extension: the hits of `count` rays at once, results[i] for
    // rays[i], as `intersect` would report them one by one. `coherent` tells
    // the host that the rays start near one another and point alike (camera
    // rays), which it can trace faster together. Closest-hit queries go to the
    // host in groups of at most LMK_RAY_GROUP_MAX, any-hit queries likewise
    // when the host has the any-hit group service; otherwise one by one.
    static constexpr uint LMK_RAY_GROUP_MAX = 64u;
    template <class... S>
    void intersect_group(const ray* rays, intersection_result<Tags...>* results, uint count,
                         const acceleration_structure<S...>& structure, bool coherent, uint mask = 0xFFu) const {
        intersect_each(
            count, structure, coherent, [&](uint i) { return rays[i]; },
            [&](uint i, const intersection_result<Tags...>& result) { results[i] = result; }, mask);
    }

    // The same with the rays and results where the caller keeps them:
    // `ray_at(i)` gives ray i and `take(i, result)` receives its result, each
    // called once per ray in the order of i (ray_at for a whole group of rays
    // before take for any of them). Spares the copies through arrays.
    template <class Ray_At, class Take, class... S>
    __attribute__((always_inline)) void intersect_each(uint count, const acceleration_structure<S...>& structure,
                                                       bool coherent, Ray_At ray_at, Take take,
                                                       uint mask = 0xFFu) const {
        const Lmk_Host_Services* services = lmk_host_services;
        auto group_fn = services == nullptr ? nullptr
                        : accept_any_       ? lmk_group_service(services, &Lmk_Host_Services::intersect_any_group)
                                            : lmk_group_service(services, &Lmk_Host_Services::intersect_closest_group);
        const uint32_t* object = static_cast<const uint32_t*>(structure.object_);
        if (!group_fn || !object || *object != LMK_OBJECT_KIND_ACCELERATION_STRUCTURE) {
            for (uint i = 0; i < count; ++i) take(i, intersect(ray_at(i), structure, mask));
            return;
        }
        Lmk_Ray_Desc desc[LMK_RAY_GROUP_MAX];
        Lmk_Ray_Hit hits[LMK_RAY_GROUP_MAX];
        for (uint first = 0; first < count; first += LMK_RAY_GROUP_MAX) {
            uint n = count - first < LMK_RAY_GROUP_MAX ? count - first : LMK_RAY_GROUP_MAX;
            for (uint i = 0; i < n; ++i) {
                desc[i] = describe(ray_at(first + i), mask, coherent ? LMK_RAY_COHERENT : 0u);
                hits[i] = Lmk_Ray_Hit{};
            }
            group_fn(services->context, structure.object_, desc, hits, n);
            for (uint i = 0; i < n; ++i) take(first + i, lmk_intersection_result<Tags...>(hits[i]));
        }
    }

private:
    Lmk_Ray_Desc describe(const ray& r, uint mask, uint32_t flags) const {
        Lmk_Ray_Desc desc = {{r.origin.x, r.origin.y, r.origin.z},
                             r.min_distance,
                             {r.direction.x, r.direction.y, r.direction.z},
                             r.max_distance,
                             mask,
                             flags};
        if (accept_any_) desc.flags |= LMK_RAY_ACCEPT_ANY_HIT;
        if (opacity_ == forced_opacity::opaque) desc.flags |= LMK_RAY_FORCE_OPAQUE;
        if (cull_ == triangle_cull_mode::front) desc.flags |= LMK_RAY_CULL_FRONT;
        if (cull_ == triangle_cull_mode::back) desc.flags |= LMK_RAY_CULL_BACK;
        if (!facing_) desc.flags |= LMK_RAY_SKIP_FACING;
        return desc;
    }
};

}  // namespace raytracing
}  // namespace metal
