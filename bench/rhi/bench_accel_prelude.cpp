// The kernel side of the ray-query benchmark: rays traced through the shading
// prelude's intersector, as a compiled kernel traces them. This file sees only
// the prelude.
#include "rhi/prelude/prelude.h"
#include "bench_accel_prelude.h"

using namespace metal::raytracing;

extern "C" void accel_bench_install_services(const Lmk_Host_Services* services) { lmk_host_services = services; }

extern "C" uint32_t accel_bench_trace_prelude(const void* slots, uint32_t slot, const Accel_Bench_Ray* rays,
                                              uint32_t count, Accel_Bench_Hit* hits) {
    ResourceDescriptorHeap_t heap(slots);
    instance_acceleration_structure accel = heap[slot];
    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Accel_Bench_Ray& in = rays[i];
        ray r(float3(in.origin[0], in.origin[1], in.origin[2]), float3(in.direction[0], in.direction[1], in.direction[2]),
              0.0f, INFINITY);
        intersection_result<triangle_data, instancing> hit = isect.intersect(r, accel);
        hits[i].distance = hit.distance;
        hits[i].ids = hit.primitive_id ^ (hit.geometry_id << 20) ^ (hit.instance_id << 24);
        found += hit.type == intersection_type::triangle ? 1u : 0u;
    }
    return found;
}
