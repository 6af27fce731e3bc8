// A shader library in the shading dialect, built as a shared object with
// hidden default visibility the way the run-time compiler builds one. It sees
// nothing but the prelude.
#include "rhi/prelude/prelude.h"

struct Library_Context {
    packed_float3 position;
    float scale;
};

[[visible]] void evaluate_material_0(thread const Library_Context& ctx, thread float4& out) {
    out = float4(ctx.position * ctx.scale, 1.0f);
}

[[visible]] void evaluate_material_1(thread const Library_Context& ctx, thread float4& out) {
    out = float4(fract(ctx.position), ctx.scale);
}

static float3 helper_not_exported(float3 v) { return v.zyx; }

// One ray per thread against the top-level structure in heap slot 0; writes
// the hit distance (or -1) and calls material (tid % 2) through the table in
// heap slot 1 for the hit.
struct Library_Params {
    uint count;
    uint _pad;
    uint64_t out_addr;  // float4[count * 2]
};

kernel void trace_and_shade(ResourceDescriptorHeap_t heap [[buffer(0)]],
                            constant Library_Params& params [[buffer(1)]],
                            uint tid [[thread_position_in_grid]]) {
    using namespace metal::raytracing;
    if (tid >= params.count) return;
    device float4* out = (device float4*)params.out_addr;
    instance_acceleration_structure accel = heap[0];
    intersector<triangle_data, instancing> isect;
    ray r(float3(float(tid), 10.0f, 0.0f), float3(0.0f, -1.0f, 0.0f), 0.0f, 100.0f);
    intersection_result<triangle_data, instancing> hit = isect.intersect(r, accel);
    out[tid * 2] = float4(hit.type == intersection_type::triangle ? hit.distance : -1.0f, float(hit.instance_id), 0.0f, 0.0f);
    visible_function_table<void(thread const Library_Context&, thread float4&)> table = heap[1];
    Library_Context ctx{packed_float3(helper_not_exported(float3(1.5f, float(tid), 0.25f))), 2.0f};
    table[tid % 2u](ctx, out[tid * 2 + 1]);
}

extern "C" [[gnu::visibility("default")]] void lmk_entry__trace_and_shade(const Lmk_Dispatch_Args* args,
                                                                           Lmk_Uint3 begin, Lmk_Uint3 end) {
    lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {
        trace_and_shade(lmk_prelude::buffer_argument<ResourceDescriptorHeap_t>(args, 0),
                        lmk_prelude::buffer_argument<constant Library_Params&>(args, 1),
                        lmk_prelude::thread_argument<uint>(ids.thread_position_in_grid));
    });
}

// An interface-style fragment entry point: exported by name like kernels.
struct Library_Fragment_In {
    float4 position [[position]];
    float2 uv;
};
fragment float4 library_fragment(Library_Fragment_In in [[stage_in]]) { return float4(in.uv, 0.0f, 1.0f); }
