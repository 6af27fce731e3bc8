// Kernels in the shading dialect plus the entry thunks the run-time compiler
// would generate for them. This file sees only the prelude, as a compiled
// shader library does.
#include "rhi/prelude/prelude.h"
#include "dialect_kernels.h"

// Threads claim queue slots through the shared counter, so the order of entries varies from run to
// run while the set of entries does not. The counters must be initialised by the caller, with
// `count` at zero.
kernel void prelude_test_append(device Queue_Counters* counters [[buffer(0)]],
                                constant Queue_Params& params [[buffer(1)]],
                                uint tid [[thread_position_in_grid]]) {
    // Returning before the first atomic keeps surplus threads out of every counter, and keeps
    // `slot` below `params.count` when each thread runs once.
    if (tid >= params.count) return;
    device uint* queue = (device uint*)params.queue_addr;
    device atomic_uint* count = (device atomic_uint*)&counters->count;
    // The fetch returns the value before the addition, so no two threads get the same slot and the
    // plain write below needs no lock. Relaxed order gives no guarantee about the queue contents
    // until the dispatch has been joined.
    uint slot = atomic_fetch_add_explicit(count, 1u, memory_order_relaxed);
    queue[slot] = tid;
    atomic_fetch_max_explicit((device atomic_uint*)&counters->max_index, tid, memory_order_relaxed);
    // Negated so that the minimum follows the largest index: threads 0 to 9 bring it down to -9.
    atomic_fetch_min_explicit((device atomic_int*)&counters->min_signed, -int(tid), memory_order_relaxed);
    // Thread 33 sets bit 1; any 32 consecutive indices fill the whole word.
    atomic_fetch_or_explicit((device atomic_uint*)&counters->or_bits, 1u << (tid % 32u), memory_order_relaxed);
    atomic_fetch_add_explicit((device atomic_float*)&counters->sum, 1.0f, memory_order_relaxed);
}

kernel void prelude_test_positions(device Thread_Record* records [[buffer(0)]],
                                   uint2 gid [[thread_position_in_grid]],
                                   uint2 group [[threadgroup_position_in_grid]],
                                   ushort2 local [[thread_position_in_threadgroup]],
                                   uint index [[thread_index_in_threadgroup]],
                                   uint2 grid [[threads_per_grid]]) {
    // Uses the width in threads, not in groups, so partial groups at the edge leave no gaps: in a
    // grid 13 wide, position (2, 1) is record 15.
    device Thread_Record& r = records[gid.y * grid.x + gid.x];
    r.position[0] = gid.x;
    r.position[1] = gid.y;
    r.group[0] = group.x;
    r.group[1] = group.y;
    r.local[0] = local.x;
    r.local[1] = local.y;
    r.index_in_group = index;
    // A plain increment is enough because each grid position has its own record. Records must
    // start zeroed; a position run twice would then show 2.
    r.visits += 1;
}

// --- Generated entry thunks -------------------------------------------------

extern "C" [[gnu::visibility("default")]] void lmk_entry__prelude_test_append(const Lmk_Dispatch_Args* args,
                                                                               Lmk_Uint3 begin, Lmk_Uint3 end) {
    // The range counts thread-groups and excludes `end`. The slot numbers here repeat the kernel's
    // buffer attributes by hand, so the two must change together.
    lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {
        prelude_test_append(lmk_prelude::buffer_argument<device Queue_Counters*>(args, 0),
                            lmk_prelude::buffer_argument<constant Queue_Params&>(args, 1),
                            lmk_prelude::thread_argument<uint>(ids.thread_position_in_grid));
    });
}

// C linkage and default visibility keep the symbol findable by its plain name even in a library
// built with hidden symbols.
extern "C" [[gnu::visibility("default")]] void lmk_entry__prelude_test_positions(const Lmk_Dispatch_Args* args,
                                                                                  Lmk_Uint3 begin, Lmk_Uint3 end) {
    lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {
        // Arguments are passed by position, and several share the type uint2, so swapping two of
        // them would still compile.
        prelude_test_positions(lmk_prelude::buffer_argument<device Thread_Record*>(args, 0),
                               lmk_prelude::thread_argument<uint2>(ids.thread_position_in_grid),
                               lmk_prelude::thread_argument<uint2>(ids.threadgroup_position_in_grid),
                               lmk_prelude::thread_argument<ushort2>(ids.thread_position_in_threadgroup),
                               lmk_prelude::thread_argument<uint>(ids.thread_index_in_threadgroup),
                               lmk_prelude::thread_argument<uint2>(ids.threads_per_grid));
    });
}
