// Execution of recorded command lists on a queue's worker thread.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/memory.h"
#include "logging/logger.h"
#include "rhi/command_cpu.h"
#include "rhi/texture.h"
#include "rhi/device_cpu.h"
#include "rhi/fault_injection.h"
#include "rhi/fence.h"
#include "rhi/rhi_internal.h"
#include "rhi/raster_cpu.h"
#include "rhi/shader.h"
#include "rhi/shader_cpu.h"

namespace rhi {

Cmd_Buffer_Object* cmd_buffer_object_create(Cmd_Allocator* allocator) {
    Cmd_Buffer_Object* cmd = new (std::nothrow) Cmd_Buffer_Object();
    if (!cmd) return nullptr;
    cmd->allocator = allocator;
    try {
        cmd->commands.reserve(64);
    } catch (const std::bad_alloc&) {
        delete cmd;
        return nullptr;
    }
    return cmd;
}

void cmd_buffer_object_retain(Cmd_Buffer_Object* cmd) {
    if (cmd) ref_retain(cmd->refs);
}

void cmd_buffer_object_release(Cmd_Buffer_Object* cmd) {
    if (!cmd || !ref_release(cmd->refs)) return;
    for (Command& c : cmd->commands) {
        if (c.kind == Command_Kind::Dispatch) compute_pipeline_state_release(c.dispatch.pipeline);
        if (c.kind == Command_Kind::Dispatch_Indirect) {
            compute_pipeline_state_release(c.indirect.pipeline);
            if (c.indirect.second) compute_pipeline_state_release(c.indirect.second);
            if (c.indirect.third) compute_pipeline_state_release(c.indirect.third);
        }
        if (c.kind == Command_Kind::Host_Call && c.host_call.release) c.host_call.release(c.host_call.context);
    }
    for (Raster_Pass* pass : cmd->raster_passes) {
        for (Raster_Draw& d : pass->draws) render_pipeline_state_release(d.pipeline);
        delete pass;
    }
    for (Shared_Event* e : cmd->stop_events) shared_event_release(e);
    delete cmd;
}

void cmd_buffer_object_begin_flight(Cmd_Buffer_Object* cmd) {
    Cmd_Allocator* a = cmd->allocator;
    if (!a) return;
    std::lock_guard<std::mutex> lock(a->mutex);
    a->in_flight++;
}

void cmd_buffer_object_end_flight(Cmd_Buffer_Object* cmd) {
    Cmd_Allocator* a = cmd->allocator;
    if (!a) return;
    // Notify under the lock: the pool may be destroyed as soon as the count
    // reaches zero and the lock is released.
    std::lock_guard<std::mutex> lock(a->mutex);
    a->in_flight--;
    a->finished.notify_all();
}

// ---------------------------------------------------------------------------
// Dispatch in thread-group tiles.
//
// The grid's groups are taken in order (x fastest, then y, then z) and cut
// into tiles that shrink as the work runs out: each tile holds about an eighth
// of the remaining groups' share of one worker (at most 16,384 threads, at
// least one group). Early tiles are large and few; the last ones are single
// groups, so that no worker waits long for another at the end of a dispatch.
// A paired dispatch runs its second kernel (and third, if any) over each group
// right after the first.

namespace {
struct Tile_Job {
    Lmk_Kernel_Entry entry;
    const Lmk_Dispatch_Args* args;
    Lmk_Kernel_Entry second;  // or null
    const Lmk_Dispatch_Args* second_args;
    Lmk_Kernel_Entry third;  // or null
    const Lmk_Dispatch_Args* third_args;
    const u64* starts;  // tile k holds the groups [starts[k], starts[k + 1])
    u64 gx;             // groups along x
    u64 per_slice;      // groups in one z slice
    const Shared_Event* stop;  // tiles not begun are skipped once it holds stop_value (null: never)
    u64 stop_value;
};

bool _stopped(const Shared_Event* stop, u64 value) { return stop && shared_event_signaled_value(stop) >= value; }
}  // namespace

static void _run_tile(void* context, uint32_t task) {
    const Tile_Job* job = (const Tile_Job*)context;
    if (_stopped(job->stop, job->stop_value)) return;
    if (_fault_injection_should_fail(Fault_Kind::Dispatch_Task, {})) throw std::bad_alloc();
    u64 g = job->starts[task];
    const u64 end = job->starts[task + 1];
    while (g < end) {
        u32 z = (u32)(g / job->per_slice);
        u64 in_slice = g % job->per_slice;
        u32 y = (u32)(in_slice / job->gx);
        u32 x = (u32)(in_slice % job->gx);
        if (job->second) {
            job->entry(job->args, Lmk_Uint3{x, y, z}, Lmk_Uint3{x + 1, y + 1, z + 1});
            job->second(job->second_args, Lmk_Uint3{x, y, z}, Lmk_Uint3{x + 1, y + 1, z + 1});
            if (job->third) job->third(job->third_args, Lmk_Uint3{x, y, z}, Lmk_Uint3{x + 1, y + 1, z + 1});
            ++g;
            continue;
        }
        if (x != 0 || end - g < job->gx) {
            // The rest of a row, or the part of one the tile holds.
            u32 x1 = (u32)std::min<u64>(job->gx, x + (end - g));
            job->entry(job->args, Lmk_Uint3{x, y, z}, Lmk_Uint3{x1, y + 1, z + 1});
            g += x1 - x;
            continue;
        }
        // Whole rows of one slice.
        u64 rows = std::min<u64>((end - g) / job->gx, job->per_slice / job->gx - y);
        job->entry(job->args, Lmk_Uint3{0, y, z}, Lmk_Uint3{(u32)job->gx, (u32)(y + rows), z + 1});
        g += rows * job->gx;
    }
}

static void _run_tiles(Cpu_Device* device, Lmk_Kernel_Entry entry, const Lmk_Dispatch_Args* args,
                       Lmk_Kernel_Entry second, const Lmk_Dispatch_Args* second_args,
                       Lmk_Kernel_Entry third = nullptr, const Lmk_Dispatch_Args* third_args = nullptr,
                       const Shared_Event* stop = nullptr, u64 stop_value = 0) {
    const Lmk_Uint3 g = args->threadgroups_per_grid;
    if (g.x == 0 || g.y == 0 || g.z == 0 || !entry) return;
    const Lmk_Uint3 s = args->threads_per_threadgroup;
    u64 group_threads = std::max<u64>(1, (u64)s.x * s.y * s.z);
    u64 total = (u64)g.x * g.y * g.z;
    u64 workers = thread_pool_worker_count(device->pool) + 1;
    u64 max_per_tile = std::max<u64>(1, 16384 / group_threads);
    std::vector<u64> starts;
    starts.reserve(64);
    for (u64 at = 0; at < total;) {
        starts.push_back(at);
        u64 share = (total - at + 8 * workers - 1) / (8 * workers);
        at += std::clamp<u64>(share, 1, max_per_tile);
    }
    starts.push_back(total);
    Tile_Job job;
    job.entry = entry;
    job.args = args;
    job.second = second;
    job.second_args = second_args;
    job.third = third;
    job.third_args = third_args;
    job.gx = g.x;
    job.per_slice = (u64)g.x * g.y;
    job.stop = stop;
    job.stop_value = stop_value;
    const u64 tiles = starts.size() - 1;
    const u64 batch = 1ull << 31;
    for (u64 base = 0; base < tiles; base += batch) {
        job.starts = starts.data() + base;
        thread_pool_run(device->pool, (uint32_t)std::min(batch, tiles - base), _run_tile, &job);
    }
}

void run_dispatch(Cpu_Device* device, Lmk_Kernel_Entry entry, const Lmk_Dispatch_Args* args,
                  const Shared_Event* stop, u64 stop_value) {
    _run_tiles(device, entry, args, nullptr, nullptr, nullptr, nullptr, stop, stop_value);
}

static u32 _groups(u32 threads, u32 group) { return (u32)(((u64)threads + group - 1) / group); }

static void _run_indirect(Cpu_Device* device, const Command& c, const Shared_Event* stop) {
    if (c.indirect.available < INDIRECT_DISPATCH_ARGS_BYTES) {
        logging::error(logging::Category::RHI,
                       "Indirect dispatch skipped: its %d argument bytes do not fit in the %d bytes left of the range",
                       (int)INDIRECT_DISPATCH_ARGS_BYTES, c.indirect.available);
        return;
    }
    uint32_t words[6];
    std::memcpy(words, (const void*)(uintptr_t)c.indirect.address, sizeof(words));
    Lmk_Dispatch_Args args;
    std::memcpy(args.buffers, c.indirect.buffers, sizeof(args.buffers));
    args.threads_per_grid = Lmk_Uint3{words[0], words[1], words[2]};
    args.threads_per_threadgroup = Lmk_Uint3{words[3], words[4], words[5]};
    args._pad = 0;
    if (words[0] == 0 || words[1] == 0 || words[2] == 0) return;  // an empty grid runs nothing
    if (words[3] == 0 || words[4] == 0 || words[5] == 0) {
        logging::error(logging::Category::RHI, "Indirect dispatch skipped: thread-group size %dx%dx%d", words[3],
                       words[4], words[5]);
        return;
    }
    args.threadgroups_per_grid =
        Lmk_Uint3{_groups(words[0], words[3]), _groups(words[1], words[4]), _groups(words[2], words[5])};
    if (!c.indirect.second) {
        run_dispatch(device, c.indirect.pipeline->entry, &args, stop, c.stop_value);
        return;
    }
    // Each kernel gets its own copy of the arguments, as separate dispatches do.
    Lmk_Dispatch_Args second_args = args;
    Lmk_Dispatch_Args third_args = args;
    _run_tiles(device, c.indirect.pipeline->entry, &args, c.indirect.second->entry, &second_args,
               c.indirect.third ? c.indirect.third->entry : nullptr, &third_args, stop, c.stop_value);
}

static void _run_copy(const Copy_Rows& c) {
    bool rows_whole = c.src_stride == c.element_bytes && c.dst_stride == c.element_bytes;
    for (u32 r = 0; r < c.rows; ++r) {
        const u8* src = c.src + r * c.src_pitch;
        u8* dst = c.dst + r * c.dst_pitch;
        if (rows_whole) {
            std::memcpy(dst, src, (size_t)c.elements * c.element_bytes);
            continue;
        }
        for (u32 e = 0; e < c.elements; ++e)
            std::memcpy(dst + (size_t)e * c.dst_stride, src + (size_t)e * c.src_stride, c.element_bytes);
    }
}

static void _execute(Cpu_Device* device, Cmd_Buffer_Object* cmd) {
    for (const Command& c : cmd->commands) {
        // A stopped dispatch is skipped whole; one stoppable within runs its
        // tiles only while the stop has not come.
        const bool dispatch = c.kind == Command_Kind::Dispatch || c.kind == Command_Kind::Dispatch_Indirect;
        if (dispatch && _stopped(c.stop, c.stop_value)) continue;
        const Shared_Event* within = c.stop_within ? c.stop : nullptr;
        switch (c.kind) {
            case Command_Kind::Dispatch:
                dispatch_epoch_advance();
                run_dispatch(device, c.dispatch.pipeline->entry, &c.dispatch.args, within, c.stop_value);
                dispatch_epoch_advance();
                break;
            case Command_Kind::Dispatch_Indirect:
                dispatch_epoch_advance();
                _run_indirect(device, c, within);
                dispatch_epoch_advance();
                break;
            case Command_Kind::Copy:
                texture_note_written(c.copy.texture);
                _run_copy(c.copy);
                texture_note_written(c.copy.texture);
                break;
            case Command_Kind::Host_Call: c.host_call.proc(c.host_call.context); break;
            case Command_Kind::Render_Pass: raster_run_pass(device, cmd->raster_passes[c.render.index]); break;
            case Command_Kind::Begin_Compute_Pass:
            case Command_Kind::End_Compute_Pass:
            case Command_Kind::Barrier: break;  // each command finishes before the next starts
        }
    }
}

bool cmd_buffer_object_execute(Cpu_Device* device, Cmd_Buffer_Object* cmd) {
    // A refusal noted on this thread while the buffer runs (a structure whose
    // build the memory could not hold) is the buffer's as well.
    const uint64_t failures = common::allocation_failures();
    bool ran = true;
    try {
        _execute(device, cmd);
    } catch (const std::bad_alloc&) {
        _note_memory_refusal();
        ran = false;
    }
    if (common::allocation_failures() != failures) {
        cmd->out_of_memory.store(true, std::memory_order_release);
        if (cmd->memory_watch) cmd->memory_watch->store(true, std::memory_order_release);
    }
    return ran;
}

}  // namespace rhi
