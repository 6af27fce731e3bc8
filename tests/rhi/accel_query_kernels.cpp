// A ray-query kernel in the shading dialect. This file sees only the prelude,
// as a compiled shader library does.
#include "rhi/prelude/prelude.h"
#include "accel_query_kernels.h"

using namespace metal::raytracing;

// Traces one ray per grid thread against the top-level structure found in a resource heap slot,
// and stores the result at the ray's own index, so threads share inputs but never an output
// record. The exported thunk runs this body over a range of threads, binding buffer 0 to the heap
// and buffer 1 to the params.
kernel void accel_test_trace(device const BindlessResource* resources [[buffer(0)]],
                             constant Accel_Query_Params& params [[buffer(1)]],
                             uint2 gid [[thread_position_in_grid]],
                             uint2 grid [[threads_per_grid]]) {
    uint index = gid.y * grid.x + gid.x;
    // The grid may hold more threads than rays: with width 4 and count 6, thread (1, 1) gets index
    // 5 and traces, while (2, 1) gets 6 and must leave before touching either array.
    if (index >= params.count) return;
    ResourceDescriptorHeap_t heap(resources);
    instance_acceleration_structure accel = heap[params.tlas_slot];
    device const Accel_Query_Ray& in = ((device const Accel_Query_Ray*)params.rays)[index];
    device Accel_Query_Hit& out = ((device Accel_Query_Hit*)params.hits)[index];

    ray r(float3(in.origin[0], in.origin[1], in.origin[2]), float3(in.direction[0], in.direction[1], in.direction[2]),
          in.min_distance, in.max_distance);
    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    // The search may stop at the first hit accepted, so distance and ids need not belong to the
    // nearest one.
    if (params.any_hit != 0u) {
        isect.accept_any_intersection(true);
        isect.force_opacity(forced_opacity::opaque);
    }
    if (params.cull == 1u) isect.set_triangle_cull_mode(triangle_cull_mode::front);
    if (params.cull == 2u) isect.set_triangle_cull_mode(triangle_cull_mode::back);
    intersection_result<triangle_data, instancing> hit = isect.intersect(r, accel, in.mask);
    // Written on a miss too, as type 0; check it before reading the other fields.
    out.type = (uint)hit.type;
    out.distance = hit.distance;
    out.primitive_id = hit.primitive_id;
    out.geometry_id = hit.geometry_id;
    out.instance_id = hit.instance_id;
    out.u = hit.type == intersection_type::curve ? hit.curve_parameter : hit.triangle_barycentric_coord.x;
    out.v = hit.triangle_barycentric_coord.y;
    out.front_facing = hit.triangle_front_facing ? 1u : 0u;
}

// --- Generated entry thunk ---------------------------------------------------

extern "C" [[gnu::visibility("default")]] void lmk_entry__accel_test_trace(const Lmk_Dispatch_Args* args,
                                                                            Lmk_Uint3 begin, Lmk_Uint3 end) {
    lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {
        accel_test_trace(lmk_prelude::buffer_argument<device const BindlessResource*>(args, 0),
                         lmk_prelude::buffer_argument<constant Accel_Query_Params&>(args, 1),
                         lmk_prelude::thread_argument<uint2>(ids.thread_position_in_grid),
                         lmk_prelude::thread_argument<uint2>(ids.threads_per_grid));
    });
}

// Keeps the pointer, not a copy: the table must outlive its use by the kernels.
extern "C" void accel_test_install_services(const Lmk_Host_Services* services) { lmk_host_services = services; }
