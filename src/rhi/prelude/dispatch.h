#pragma once
// Entry thunks: how a compute kernel written in the dialect is run by the CPU
// device (part of the prelude: include "rhi/prelude/prelude.h").
//
// The device calls an Lmk_Kernel_Entry (rhi/kernel_abi.h) with the dispatch's
// argument table and a range of thread groups. For every
//
//     kernel void name(P0 p0 [[buffer(0)]], P1 p1 [[buffer(1)]], ...,
//                      uint2 gid [[thread_position_in_grid]]);
//
// the run-time compiler appends one thunk that walks the threads of the range
// and calls the kernel once per thread, mapping each attribute to an argument:
//
//     extern "C" [[gnu::visibility("default")]]
//     void lmk_entry__name(const Lmk_Dispatch_Args* args, Lmk_Uint3 begin, Lmk_Uint3 end) {
//         lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {
//             name(lmk_prelude::buffer_argument<P0>(args, 0),
//                  lmk_prelude::buffer_argument<P1>(args, 1), ...,
//                  lmk_prelude::thread_argument<uint2>(ids.thread_position_in_grid));
//         });
//     }
//
// Parameter attributes and the Thread_Ids field they read:
//   [[buffer(n)]]                        buffer_argument<P>(args, n): P is a pointer
//                                        (device T*, constant T*), a reference
//                                        (constant T&) or a descriptor heap handle
//                                        (ResourceDescriptorHeap_t, SamplerDescriptorHeap_t)
//   [[thread_position_in_grid]]          thread_position_in_grid
//   [[threadgroup_position_in_grid]]     threadgroup_position_in_grid
//   [[thread_position_in_threadgroup]]   thread_position_in_threadgroup
//   [[thread_index_in_threadgroup]]      thread_index_in_threadgroup (scalar)
//   [[threads_per_grid]]                 threads_per_grid
//   [[threads_per_threadgroup]]          threads_per_threadgroup
//   [[threadgroups_per_grid]]            threadgroups_per_grid
// thread_argument<P> narrows a uint3 to the parameter's type (uint, uint2,
// uint3, ushort...): a scalar takes .x, a two-vector .xy.
//
// Threads past threads_per_grid (the partial groups at the edge of a grid) are
// not run. The threads of a group run one after another on one worker, so
// threadgroup memory and barriers are not available to kernels.

#include "rhi/kernel_abi.h"
#include "rhi/prelude/resources.h"

namespace lmk_prelude {

struct Thread_Ids {
    metal::uint3 thread_position_in_grid;
    metal::uint3 threadgroup_position_in_grid;
    metal::uint3 thread_position_in_threadgroup;
    metal::uint thread_index_in_threadgroup;
    metal::uint3 threads_per_grid;
    metal::uint3 threads_per_threadgroup;
    metal::uint3 threadgroups_per_grid;
};

template <class Body>
inline void for_each_thread(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end, Body&& body) {
    Thread_Ids ids;
    const Lmk_Uint3 grid = args->threads_per_grid;
    const Lmk_Uint3 group = args->threads_per_threadgroup;
    ids.threads_per_grid = metal::uint3(grid.x, grid.y, grid.z);
    ids.threads_per_threadgroup = metal::uint3(group.x, group.y, group.z);
    ids.threadgroups_per_grid =
        metal::uint3(args->threadgroups_per_grid.x, args->threadgroups_per_grid.y, args->threadgroups_per_grid.z);
    for (uint32_t gz = group_begin.z; gz < group_end.z; ++gz)
        for (uint32_t gy = group_begin.y; gy < group_end.y; ++gy)
            for (uint32_t gx = group_begin.x; gx < group_end.x; ++gx) {
                ids.threadgroup_position_in_grid = metal::uint3(gx, gy, gz);
                for (uint32_t tz = 0; tz < group.z; ++tz) {
                    uint64_t z = uint64_t(gz) * group.z + tz;
                    if (z >= grid.z) break;
                    for (uint32_t ty = 0; ty < group.y; ++ty) {
                        uint64_t y = uint64_t(gy) * group.y + ty;
                        if (y >= grid.y) break;
                        for (uint32_t tx = 0; tx < group.x; ++tx) {
                            uint64_t x = uint64_t(gx) * group.x + tx;
                            if (x >= grid.x) break;
                            ids.thread_position_in_grid = metal::uint3(uint32_t(x), uint32_t(y), uint32_t(z));
                            ids.thread_position_in_threadgroup = metal::uint3(tx, ty, tz);
                            ids.thread_index_in_threadgroup = (tz * group.y + ty) * group.x + tx;
                            body(static_cast<const Thread_Ids&>(ids));
                        }
                    }
                }
            }
}

namespace detail {
template <class P>
struct buffer_argument_of {
    // Descriptor heaps and other handles built from an address.
    static P get(uint64_t address) { return P(reinterpret_cast<const void*>(uintptr_t(address))); }
};
template <class T>
struct buffer_argument_of<T*> {
    static T* get(uint64_t address) { return reinterpret_cast<T*>(uintptr_t(address)); }
};
template <class T>
struct buffer_argument_of<T&> {
    // An unbound buffer has no object to refer to: that is a broken dispatch.
    static T& get(uint64_t address) {
        if (address == 0) __builtin_trap();
        return *reinterpret_cast<T*>(uintptr_t(address));
    }
};
}  // namespace detail

// The kernel argument of type P for buffer binding `index` (0 when unbound or
// out of range; a reference to an unbound buffer traps).
template <class P>
inline P buffer_argument(const Lmk_Dispatch_Args* args, unsigned index) {
    uint64_t address = index < LMK_MAX_BUFFER_BINDINGS ? args->buffers[index] : 0;
    return detail::buffer_argument_of<P>::get(address);
}

// A thread-position value narrowed to the parameter type.
template <class P>
inline P thread_argument(const metal::uint3& v) {
    if constexpr (__is_same(P, metal::uint3)) return v;
    else if constexpr (__is_same(P, metal::uint2)) return metal::uint2(v.x, v.y);
    else if constexpr (__is_same(P, metal::ushort3)) return metal::ushort3(metal::ushort(v.x), metal::ushort(v.y), metal::ushort(v.z));
    else if constexpr (__is_same(P, metal::ushort2)) return metal::ushort2(metal::ushort(v.x), metal::ushort(v.y));
    else return P(v.x);
}
template <class P>
inline P thread_argument(metal::uint v) {
    return P(v);
}

}  // namespace lmk_prelude
