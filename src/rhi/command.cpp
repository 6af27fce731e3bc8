/*
 * Records work for the CPU backend: calls between cmd_buffer_begin and cmd_buffer_end append plain
 * Command values to a Cmd_Buffer_Object, and nothing recorded runs here. A pool owns the command
 * buffer objects, one argument table for each slot, and a transient buffer that push constants are
 * carved from. Bindings, stop fence, scissor and pipeline are current state, copied into each
 * dispatch or draw that uses them when it is recorded, so later changes leave earlier work alone.
 * Dispatches need an open compute pass and draws an open render pass. A pool is reset or destroyed
 * only after its executing command buffers have finished.
 */
#include "rhi/command.h"
#include "rhi/rhi_internal.h"
#include "rhi/fault_injection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "common/assert.h"
#include "logging/logger.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/fence.h"
#include "rhi/raster_cpu.h"
#include "rhi/residency_set.h"
#include "rhi/shader_cpu.h"
#include "rhi/texture.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Pools.

u32 create_cmd_pool(Device* device, Cmd_Pool* pool) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    *pool = Cmd_Pool{};
    // From here to the field assignments the pool stays blank, so a create that fails leaves a
    // pool whose null allocator makes cmd_pool_reset and destroy_cmd_pool return at once.
    if (_fault_injection_should_fail(Fault_Kind::Cmd_Pool)) return 1;
    Cmd_Allocator* allocator = new (std::nothrow) Cmd_Allocator();
    if (!allocator) return 1;
    Cpu_Buffer* transient = cpu_buffer_create(CMD_POOL_TRANSIENT_BYTES, false);
    if (!transient) {
        delete allocator;
        return 2;
    }
    transient->label = "Cmd_Pool_Transient_Buffer";
    pool->cpu = device->cpu;
    pool->device = device;
    pool->allocator = allocator;
    pool->transient_buffer = transient;
    // A zero result means success. Failure to make the residency set does not fail the pool: the
    // transient buffer is then just not added to one, and creation still returns 0.
    if (!create_residency_set(device, "Cmd_Pool_Transient_Residency_Set", &pool->transient_residency)) {
        residency_set_add_allocation(pool->transient_residency, transient);
        residency_set_commit(pool->transient_residency);
    }
    pool->cmd_buffers.reserve(16);
    pool->argument_tables.reserve(16);
    return 0;
}

// Waits until no command buffer of the pool is still executing.
static void _wait_pool_idle(Cmd_Pool* pool, const char* what) {
    // in_flight is read under the allocator's mutex, and the predicate form of the wait copes with
    // spurious wakeups. The timeout only decides when to log a warning; the second wait has no
    // limit, because the callers go on to release memory that running commands may still use. A
    // command buffer that never finishes therefore blocks the caller for good.
    Cmd_Allocator* a = pool->allocator;
    std::unique_lock<std::mutex> lock(a->mutex);
    if (a->in_flight == 0) return;
    if (!a->finished.wait_for(lock, std::chrono::milliseconds(QUEUE_WAIT_TIMEOUT_MS), [&] { return a->in_flight == 0; })) {
        logging::warn(logging::Category::RHI, "%s: command buffers still running after %d ms; waiting for them", what,
                      QUEUE_WAIT_TIMEOUT_MS);
        a->finished.wait(lock, [&] { return a->in_flight == 0; });
    }
}

// Drops the pool's reference to its command buffer objects. The list must be emptied too, since
// cmd_buffer_begin takes any object already at its index as usable.
static void _release_cmd_buffers(Cmd_Pool* pool) {
    for (Cmd_Buffer_Object* cmd : pool->cmd_buffers) cmd_buffer_object_release(cmd);
    pool->cmd_buffers.clear();
}

// Makes the pool ready for a new round of recording. Setting transient_offset to 0 lets new push
// constants overwrite old ones, which is why the wait for running command buffers comes first. A
// _Cmd_Buffer begun before the reset points at an object the pool has let go, so it must be begun
// again before more is recorded. Argument tables are kept and handed out again by index.
void cmd_pool_reset(Cmd_Pool* pool) {
    if (!pool || !pool->allocator) return;
    _wait_pool_idle(pool, "cmd_pool_reset");
    _release_cmd_buffers(pool);
    pool->transient_offset = 0;
    pool->next_index = 0;
}

// Tears down in dependency order: the wait needs the allocator's mutex, the command buffer objects
// were created with the allocator, and the residency set lists the transient buffer, so the set
// goes before the buffer and the allocator goes last. Nulling the allocator turns a second
// destroy, or a later reset, into a no-op.
void destroy_cmd_pool(Cmd_Pool* pool) {
    if (!pool || !pool->allocator) return;
    _wait_pool_idle(pool, "destroy_cmd_pool");
    for (Argument_Table* table : pool->argument_tables) delete table;
    pool->argument_tables = {};
    _release_cmd_buffers(pool);
    pool->cmd_buffers = {};
    destroy_residency_set(&pool->transient_residency);
    cpu_buffer_destroy(pool->transient_buffer);
    pool->transient_buffer = nullptr;
    delete pool->allocator;
    pool->allocator = nullptr;
}

// ---------------------------------------------------------------------------
// Command buffers.

static void _assert_cmd(const _Cmd_Buffer* cmd) {
    LMK_ASSERT(cmd != nullptr && cmd->cmd != nullptr && cmd->pool != nullptr && !cmd->cmd->ended, "Cmd is invalid");
}

// Appends a command, stamping both kinds of dispatch with the stop fence in force at that moment.
// A fence set or cleared afterwards thus affects only later dispatches. Other commands, render
// passes included, carry no stop fence from here.
static void _push(_Cmd_Buffer* cmd, Command c) {
    Cmd_Buffer_Object* o = cmd->cmd;
    if (c.kind == Command_Kind::Dispatch || c.kind == Command_Kind::Dispatch_Indirect) {
        c.stop = o->stop;
        c.stop_value = o->stop_value;
        c.stop_within = o->stop_within;
    }
    o->commands.push_back(c);
}

// Hands out the next slot of the pool: a command buffer object and the argument table with the
// same index. Returns 0 on success and 2 on failure, when cmd stays blank and next_index has not
// moved.
u32 cmd_buffer_begin(Cmd_Pool* pool, _Cmd_Buffer* cmd) {
    LMK_ASSERT(pool != nullptr && pool->allocator != nullptr, "Pool is invalid");
    *cmd = _Cmd_Buffer{};
    if (_fault_injection_should_fail(Fault_Kind::Cmd_Buffer)) return 2;
    u32 index = pool->next_index;
    // After a reset the object list is empty, so a new object is made. An object can already sit
    // at this index when an earlier begin made it but then could not get its argument table; that
    // object is used now instead of another being created.
    if (index >= pool->cmd_buffers.size()) {
        Cmd_Buffer_Object* object = cmd_buffer_object_create(pool->allocator);
        if (!object) {
            _note_memory_refusal();
            return 2;
        }
        pool->cmd_buffers.push_back(object);
    }
    // Tables outlive cmd_pool_reset, so this usually allocates only when the pool hands out more
    // command buffers than in an earlier round. With 3 tables and index 3 it adds one.
    while (pool->argument_tables.size() <= index) {
        Argument_Table* table = new (std::nothrow) Argument_Table();
        if (!table) {
            _note_memory_refusal();
            return 2;
        }
        table->label = "Cmd_Buffer_Default_Argument_Table";
        pool->argument_tables.push_back(table);
    }
    pool->next_index++;
    cmd->cmd = pool->cmd_buffers[index];
    cmd->argument_table = pool->argument_tables[index];
    cmd->pool = pool;
    cmd_bind_residency_set(cmd, pool->transient_residency);
    return 0;
}

// Closes a pass if one is open and does nothing otherwise. Only compute passes get an end command,
// because a render pass is a single Render_Pass command that already stands for its whole list of
// draws. The encoder lives in the command buffer object and is used again by the next pass of its
// kind, so its pipeline pointers are cleared.
static void _end_encoder(_Cmd_Buffer* cmd, Encoder** encoder) {
    if (!*encoder) return;
    if ((*encoder)->kind == Encoder_Kind::Compute) {
        Command c;
        c.kind = Command_Kind::End_Compute_Pass;
        c.pass.label = NO_LABEL;
        _push(cmd, c);
    }
    (*encoder)->pipeline = nullptr;
    (*encoder)->render_pipeline = nullptr;
    (*encoder)->depth_stencil = nullptr;
    *encoder = nullptr;
}

// Closes passes the caller left open before marking the object ended. From then on _assert_cmd
// rejects further recording, while the two functions that end a pass simply return.
void cmd_buffer_end(_Cmd_Buffer* cmd) {
    _assert_cmd(cmd);
    _end_encoder(cmd, &cmd->compute_encoder);
    _end_encoder(cmd, &cmd->render_encoder);
    cmd->cmd->ended = true;
}

// Holds one watch per command buffer: a second call replaces the first.
void cmd_buffer_watch_memory(_Cmd_Buffer* cmd, Memory_Watch watch) {
    _assert_cmd(cmd);
    cmd->cmd->memory_watch = std::move(watch);
}

// ---------------------------------------------------------------------------
// Compute passes.

static u32 _label(_Cmd_Buffer* cmd, std::string_view label) {
    if (label.empty()) return NO_LABEL;
    cmd->cmd->labels.emplace_back(label);
    return (u32)cmd->cmd->labels.size() - 1;
}

// Refreshes the two heap addresses in the argument table at the start of a pass. Dispatches and
// indexed draws copy the table, so this has to happen before the first of them; a heap replaced on
// the device during a pass is picked up by the next pass.
static void _bind_heaps(_Cmd_Buffer* cmd) {
    Device* device = cmd->pool->device;
    cmd->argument_table->buffers[LMK_BINDING_RESOURCE_HEAP] = cpu_buffer_address(device->resource_heap.buffer);
    cmd->argument_table->buffers[LMK_BINDING_SAMPLER_HEAP] = cpu_buffer_address(device->sampler_heap.buffer);
}

// Turns the barriers gathered between passes into one command and empties the gathered state, so
// the barrier is issued once. queue_stages is true here and false for a barrier recorded inside a
// pass, which is how the two are told apart.
static void _issue_pending_barrier(_Cmd_Buffer* cmd) {
    if (!cmd->barrier.pending) return;
    Command c;
    c.kind = Command_Kind::Barrier;
    c.barrier.after_stages = cmd->barrier.after_stages;
    c.barrier.before_stages = cmd->barrier.before_stages;
    c.barrier.visibility = cmd->barrier.visibility;
    c.barrier.queue_stages = true;
    _push(cmd, c);
    cmd->barrier = Pending_Barrier{};
}

void cmd_begin_compute_pass(_Cmd_Buffer* cmd, std::string_view label) {
    _assert_cmd(cmd);
    LMK_ASSERT(cmd->compute_encoder == nullptr, "A compute pass is already open");
    Command c;
    c.kind = Command_Kind::Begin_Compute_Pass;
    c.pass.label = _label(cmd, label);
    _push(cmd, c);
    _bind_heaps(cmd);
    _issue_pending_barrier(cmd);
    cmd->compute_encoder = &cmd->cmd->compute_encoder;
    // A pipeline does not carry over from the previous pass; a plain dispatch before
    // cmd_set_compute_pipeline is logged and ignored.
    cmd->compute_encoder->pipeline = nullptr;
}

void cmd_end_compute_pass(_Cmd_Buffer* cmd) {
    if (!cmd || !cmd->cmd || cmd->cmd->ended) return;
    _end_encoder(cmd, &cmd->compute_encoder);
}

// Outside a compute pass this has no effect. The encoder takes no reference to the pipeline state,
// only a recorded dispatch does, so the pipeline must stay alive between this call and the
// dispatches that use it.
void cmd_set_compute_pipeline(_Cmd_Buffer* cmd, const Compute_Pipeline& pipeline) {
    _assert_cmd(cmd);
    LMK_ASSERT(pipeline.state != nullptr, "Pipeline is invalid");
    if (cmd->compute_encoder) cmd->compute_encoder->pipeline = pipeline.state;
}

// Copies the constants into the pool's transient buffer and points the push constant binding at
// the copy, so the caller's data may change straight after the call. Each push gets its own space,
// shared out among all command buffers of the pool, so dispatches recorded earlier keep reading
// their own values until the pool is reset.
void cmd_push_constants_bytes(_Cmd_Buffer* cmd, const void* data, u64 size) {
    _assert_cmd(cmd);
    Cmd_Pool* pool = cmd->pool;
    // Rounds up to the next multiple of the alignment. If the alignment were 16, an offset of 20
    // would give (20 + 15) / 16 = 2, so 32, and an offset of 32 would stay 32.
    u64 offset = (pool->transient_offset + PUSH_CONSTANT_ALIGNMENT - 1) / PUSH_CONSTANT_ALIGNMENT * PUSH_CONSTANT_ALIGNMENT;
    pool->transient_offset = offset;
    // The offset is compared first because length - offset is unsigned and would wrap if the
    // rounded offset lay past the end. Writing the test as offset + size > length could overflow
    // for a huge size.
    if (offset > pool->transient_buffer->length || size > pool->transient_buffer->length - offset) return;
    std::memcpy(pool->transient_buffer->contents + offset, data, (size_t)size);
    // The hash covers only the constant bytes, and indexed draws recorded from now on carry it as
    // push_hash.
    cmd->push_hash = raster_hash_bytes(data, size, 0);
    cmd->argument_table->buffers[LMK_BINDING_PUSH_CONSTANTS] = cpu_buffer_address(pool->transient_buffer) + offset;
    pool->transient_offset = offset + size;
}

// The open compute encoder and its pipeline, or null (with an error in the
// log) when a dispatch cannot be recorded.
static Compute_Pipeline_State* _dispatch_pipeline(_Cmd_Buffer* cmd, const char* what) {
    if (!cmd->compute_encoder) {
        logging::error(logging::Category::RHI, "%s recorded outside a compute pass: ignored", what);
        return nullptr;
    }
    if (!cmd->compute_encoder->pipeline) {
        logging::error(logging::Category::RHI, "%s recorded without a compute pipeline: ignored", what);
        return nullptr;
    }
    return cmd->compute_encoder->pipeline;
}

void cmd_dispatch_no_constants(_Cmd_Buffer* cmd, u32 threads_x, u32 threads_y, u32 threads_z) {
    _assert_cmd(cmd);
    LMK_ASSERT(threads_x > 0, "Threads_x > 0 is required");
    LMK_ASSERT(threads_y > 0, "Threads_y > 0 is required");
    (void)threads_z;  // every grid is one slice deep
    Compute_Pipeline_State* pipeline = _dispatch_pipeline(cmd, "Dispatch");
    if (!pipeline) return;
    // The reference belongs to the recorded command, so the pipeline may be destroyed by its owner
    // before the command buffer runs. It is taken after the checks, so an ignored dispatch takes
    // none.
    compute_pipeline_state_retain(pipeline);
    Command c;
    c.kind = Command_Kind::Dispatch;
    c.dispatch.pipeline = pipeline;
    Lmk_Dispatch_Args& a = c.dispatch.args;
    // The bindings are copied by value; the next push or heap refresh changes the table, not this
    // dispatch.
    std::memcpy(a.buffers, cmd->argument_table->buffers, sizeof(a.buffers));
    a.threads_per_grid = Lmk_Uint3{threads_x, threads_y, 1};
    a.threads_per_threadgroup = Lmk_Uint3{DISPATCH_GROUP_WIDTH, DISPATCH_GROUP_HEIGHT, 1};
    // Rounds up so that a partly filled group at the edge still runs: with a group width of 8,
    // 1921 threads give (1921 + 7) / 8 = 241 groups. The sum is made in 64 bits because it could
    // wrap in 32 for a thread count near the maximum.
    a.threadgroups_per_grid = Lmk_Uint3{(u32)(((u64)threads_x + DISPATCH_GROUP_WIDTH - 1) / DISPATCH_GROUP_WIDTH),
                                        (u32)(((u64)threads_y + DISPATCH_GROUP_HEIGHT - 1) / DISPATCH_GROUP_HEIGHT), 1};
    a._pad = 0;
    _push(cmd, c);
}

// Shared end of both indirect dispatches. Takes a reference to each pipeline given; second and
// third may be null.
static void _push_indirect(_Cmd_Buffer* cmd, Compute_Pipeline_State* pipeline, Compute_Pipeline_State* second,
                           Compute_Pipeline_State* third, Gpu_Range range, u64 args_offset) {
    compute_pipeline_state_retain(pipeline);
    if (second) compute_pipeline_state_retain(second);
    if (third) compute_pipeline_state_retain(third);
    Command c;
    c.kind = Command_Kind::Dispatch_Indirect;
    c.indirect.pipeline = pipeline;
    c.indirect.second = second;
    c.indirect.third = third;
    std::memcpy(c.indirect.buffers, cmd->argument_table->buffers, sizeof(c.indirect.buffers));
    c.indirect.address = range.address + args_offset;
    // The bytes left from the arguments to the end of the range: a 256-byte range with offset 240
    // leaves 16. The subtraction relies on the callers having asserted args_offset < range.size,
    // since it would wrap otherwise.
    c.indirect.available = range.size - args_offset;
    _push(cmd, c);
}

void cmd_dispatch_indirect_range(_Cmd_Buffer* cmd, Gpu_Range range, u64 args_offset) {
    _assert_cmd(cmd);
    LMK_ASSERT(range.address != 0, "Indirect args buffer address is zero");
    LMK_ASSERT(args_offset < range.size, "args_offset exceeds range size");
    Compute_Pipeline_State* pipeline = _dispatch_pipeline(cmd, "Indirect dispatch");
    if (!pipeline) return;
    _push_indirect(cmd, pipeline, nullptr, nullptr, range, args_offset);
}

// Records one indirect command that carries two or three pipelines with the same arguments and
// bindings. The pipelines come from the parameters, so the one set on the encoder is neither
// needed nor changed, but a compute pass must be open. A null third means there are only two; a
// third without a state is rejected.
void cmd_dispatch_indirect_range_paired(_Cmd_Buffer* cmd, const Compute_Pipeline& first,
                                        const Compute_Pipeline& second, Gpu_Range range, u64 args_offset,
                                        const Compute_Pipeline* third) {
    _assert_cmd(cmd);
    LMK_ASSERT(first.state != nullptr && second.state != nullptr && (!third || third->state != nullptr),
               "Pipeline is invalid");
    LMK_ASSERT(range.address != 0, "Indirect args buffer address is zero");
    LMK_ASSERT(args_offset < range.size, "args_offset exceeds range size");
    if (!cmd->compute_encoder) {
        logging::error(logging::Category::RHI, "Indirect dispatch recorded outside a compute pass: ignored");
        return;
    }
    _push_indirect(cmd, first.state, second.state, third ? third->state : nullptr, range, args_offset);
}

// Makes the fence and value current for the dispatches that follow, until another call replaces or
// clears them.
void cmd_set_stop_fence(_Cmd_Buffer* cmd, const Fence& stop, u64 value, bool within_dispatch) {
    _assert_cmd(cmd);
    LMK_ASSERT(stop.event != nullptr, "Fence is invalid");
    Cmd_Buffer_Object* o = cmd->cmd;
    // The list holds one reference for each distinct event, however often it is set. It is
    // separate from the current stop because dispatches already recorded keep pointing at their
    // event after a different one is chosen.
    if (std::find(o->stop_events.begin(), o->stop_events.end(), stop.event) == o->stop_events.end()) {
        shared_event_retain(stop.event);
        o->stop_events.push_back(stop.event);
    }
    o->stop = stop.event;
    o->stop_value = value;
    o->stop_within = within_dispatch;
}

// Later dispatches carry no stop fence. The events stay in stop_events, as earlier dispatches
// still point at them.
void cmd_clear_stop_fence(_Cmd_Buffer* cmd) {
    _assert_cmd(cmd);
    cmd->cmd->stop = nullptr;
    cmd->cmd->stop_value = 0;
    cmd->cmd->stop_within = false;
}

// Inside a pass the barrier goes into the command stream at once, between the work before and
// after it. Outside a pass it is only noted, and the next pass to begin issues it; several calls
// between two passes merge into one command.
void cmd_barrier(_Cmd_Buffer* cmd) {
    _assert_cmd(cmd);
    if (cmd->compute_encoder || cmd->render_encoder) {
        Command c;
        c.kind = Command_Kind::Barrier;
        c.barrier.after_stages = BARRIER_STAGE_DISPATCH;
        c.barrier.before_stages = BARRIER_STAGE_DISPATCH;
        c.barrier.visibility = BARRIER_VISIBILITY_DEVICE;
        c.barrier.queue_stages = false;
        _push(cmd, c);
        return;
    }
    cmd->barrier.after_stages |= BARRIER_STAGE_DISPATCH;
    cmd->barrier.before_stages |= BARRIER_STAGE_DISPATCH;
    cmd->barrier.visibility |= BARRIER_VISIBILITY_DEVICE;
    cmd->barrier.pending = true;
}

// ---------------------------------------------------------------------------
// Render passes.

static Load_Action _load_action(Load_Action a) {
    return a == Load_Action::Load || a == Load_Action::Clear ? a : Load_Action::Dont_Care;
}

// Checks the attachments, records the pass as one command and opens the render encoder. The
// command holds only an index into raster_passes, so draws can be added to the pass after its
// command was pushed. A bad attachment is logged and left out, and the pass goes on without it.
void cmd_begin_render_pass(_Cmd_Buffer* cmd, const Render_Pass_Desc& desc) {
    _assert_cmd(cmd);
    LMK_ASSERT(cmd->render_encoder == nullptr, "A render pass is already open");
    Raster_Pass* pass = new Raster_Pass();
    pass->label = desc.label;
    pass->reuse_unchanged_tiles = desc.reuse_unchanged_tiles;
    pass->color_count = std::min(desc.color_attachment_count, MAX_COLOR_ATTACHMENTS);
    // Skipped attachments keep their slot: if attachment 0 is rejected, attachment 1 still lands
    // in colors[1] and the shader's output numbers continue to match.
    for (u32 i = 0; i < pass->color_count; ++i) {
        const Color_Attachment& a = desc.color_attachments[i];
        Texture_Object* t = a.texture.texture;
        // An explicit texture wins over the drawable's.
        if (!t && a.drawable) t = a.drawable->texture.texture;
        if (!t) {
            logging::error(logging::Category::RHI, "Render pass %q: colour attachment %d has no texture; left out",
                           desc.label, i);
            continue;
        }
        if (!raster_color_format_supported((Texture_Format)t->view.format)) {
            logging::error(logging::Category::RHI,
                           "Render pass %q: colour attachment %d has format %s, which cannot be rendered to; left out",
                           desc.label, i, enum_name((Texture_Format)t->view.format));
            continue;
        }
        Raster_Target& target = pass->colors[i];
        target.texture = t;
        target.load = _load_action(a.load_action);
        for (int k = 0; k < 4; ++k) target.clear[k] = a.clear_color[k];
    }
    if (desc.depth_attachment.used == 1) {
        Texture_Object* t = desc.depth_attachment.texture.texture;
        Texture_Format f = t ? (Texture_Format)t->view.format : Texture_Format::Undefined;
        if (f == Texture_Format::Depth32_Float || f == Texture_Format::Depth24_Stencil8) {
            pass->depth.texture = t;
            pass->depth.load = _load_action(desc.depth_attachment.load_action);
        } else {
            // Depth testing still runs, against a buffer that lives for the pass.
            logging::error(logging::Category::RHI, "Render pass %q: the depth attachment is not a depth texture",
                           desc.label);
            pass->depth.load = Load_Action::Clear;
        }
        pass->depth.clear[0] = desc.depth_attachment.clear_depth;
        pass->depth_used = true;
    }
    _bind_heaps(cmd);
    // Pushed before the Render_Pass command, so the barrier precedes all the pass's draws. A
    // compute pass issues it just after its begin command instead.
    _issue_pending_barrier(cmd);
    cmd->cmd->raster_passes.push_back(pass);
    Command c;
    c.kind = Command_Kind::Render_Pass;
    c.render.index = (u32)cmd->cmd->raster_passes.size() - 1;
    _push(cmd, c);
    cmd->render_encoder = &cmd->cmd->render_encoder;
    cmd->render_encoder->raster_pass = c.render.index;
    // The encoder object is shared by successive render passes of this command buffer, so
    // pipeline, depth state and scissor start afresh in each.
    cmd->render_encoder->render_pipeline = nullptr;
    cmd->render_encoder->depth_stencil = nullptr;
    cmd->render_encoder->scissored = false;
}

void cmd_end_render_pass(_Cmd_Buffer* cmd) {
    if (!cmd || !cmd->cmd || cmd->cmd->ended) return;
    _end_encoder(cmd, &cmd->render_encoder);
}

// Depth state travels with the pipeline, so setting a pipeline replaces both. As with compute
// pipelines, the reference is taken when a draw is recorded, not here.
void cmd_set_render_pipeline(_Cmd_Buffer* cmd, const Render_Pipeline& pipeline) {
    _assert_cmd(cmd);
    LMK_ASSERT(pipeline.state != nullptr, "Pipeline is invalid");
    if (!cmd->render_encoder) {
        logging::error(logging::Category::RHI, "Render pipeline set outside a render pass: ignored");
        return;
    }
    cmd->render_encoder->render_pipeline = pipeline.state;
    cmd->render_encoder->depth_stencil = pipeline.depth_stencil;
}

void cmd_draw_indexed_no_constants(_Cmd_Buffer* cmd, Gpu_Range index_range, u32 index_count) {
    _assert_cmd(cmd);
    LMK_ASSERT(index_range.address != 0, "Index buffer GPU address is zero");
    LMK_ASSERT(index_count > 0, "Index count must be > 0");
    if (!cmd->render_encoder) {
        logging::error(logging::Category::RHI, "Draw recorded outside a render pass: ignored");
        return;
    }
    Render_Pipeline_State* pipeline = cmd->render_encoder->render_pipeline;
    if (!pipeline) {
        logging::error(logging::Category::RHI, "Draw recorded without a render pipeline: ignored");
        return;
    }
    // Indices are 32 bits wide, so a 40-byte range holds 10 and a draw of 12 is cut to 10. The
    // clamped count fits in u32, being smaller than index_count.
    u64 in_range = index_range.size / sizeof(u32);
    u32 count = index_count;
    if (count > in_range) {
        logging::error(logging::Category::RHI,
                       "Draw of %d indices reaches past its index range of %d indices: drawing %d", index_count,
                       in_range, in_range);
        count = (u32)in_range;
    }
    // Fewer than three indices make no triangle. Returning before the retain means a dropped draw
    // holds no pipeline reference.
    if (count < 3) return;
    render_pipeline_state_retain(pipeline);
    Raster_Draw draw;
    draw.pipeline = pipeline;
    if (const Depth_Stencil_State* d = cmd->render_encoder->depth_stencil) {
        draw.depth_state = true;
        draw.depth_compare = (u32)d->compare;
        draw.depth_write = d->write_enabled;
    }
    std::memcpy(draw.buffers, cmd->argument_table->buffers, sizeof(draw.buffers));
    draw.index_address = index_range.address;
    draw.index_count = count;
    draw.push_hash = cmd->push_hash;
    draw.scissored = cmd->render_encoder->scissored;
    std::memcpy(draw.scissor, cmd->render_encoder->scissor, sizeof(draw.scissor));
    // Goes into the pass's own draw list, not the command stream, and keeps the order of
    // recording.
    cmd->cmd->raster_passes[cmd->render_encoder->raster_pass]->draws.push_back(draw);
}

// Applies to later draws of the open pass; null turns the scissor off. A non-null rect must point
// to as many values as the encoder's scissor array holds, read as left, top, right, bottom by
// cmd_draw_texels.
void cmd_set_scissor(_Cmd_Buffer* cmd, const int32_t* rect) {
    _assert_cmd(cmd);
    if (!cmd->render_encoder) {
        logging::error(logging::Category::RHI, "Scissor set outside a render pass: ignored");
        return;
    }
    cmd->render_encoder->scissored = rect != nullptr;
    if (rect) std::memcpy(cmd->render_encoder->scissor, rect, sizeof(cmd->render_encoder->scissor));
}

// Records a draw of a texture's texels placed with its top-left corner at (x, y). It needs a
// render pipeline set, but copies no bindings, depth state or push hash into the draw.
void cmd_draw_texels(_Cmd_Buffer* cmd, const Texture_Object* texture, int32_t x, int32_t y, const int32_t clip[4]) {
    _assert_cmd(cmd);
    if (!cmd->render_encoder) {
        logging::error(logging::Category::RHI, "Texel draw recorded outside a render pass: ignored");
        return;
    }
    Render_Pipeline_State* pipeline = cmd->render_encoder->render_pipeline;
    if (!pipeline) {
        logging::error(logging::Category::RHI, "Texel draw recorded without a render pipeline: ignored");
        return;
    }
    if (!texture || texture->view.kind != LMK_OBJECT_KIND_TEXTURE || !texture->view.data ||
        (Texture_Format)texture->view.format != Texture_Format::RGBA16_Float) {
        logging::error(logging::Category::RHI, "Texel draw of a texture that is not an RGBA16_Float image: ignored");
        return;
    }
    // The texture's pixels on the attachment, cut to the clip rectangle.
    const int64_t x1 = (int64_t)x + texture->view.width, y1 = (int64_t)y + texture->view.height;
    Raster_Draw draw;
    draw.texel_rect[0] = (int32_t)std::max<int64_t>(x, clip[0]);
    draw.texel_rect[1] = (int32_t)std::max<int64_t>(y, clip[1]);
    draw.texel_rect[2] = (int32_t)std::min<int64_t>(x1, clip[2]);
    draw.texel_rect[3] = (int32_t)std::min<int64_t>(y1, clip[3]);
    // The scissor is folded into the rectangle here, so the draw's own scissored flag is left at
    // its default.
    if (cmd->render_encoder->scissored) {
        const int32_t* s = cmd->render_encoder->scissor;
        draw.texel_rect[0] = std::max(draw.texel_rect[0], s[0]), draw.texel_rect[1] = std::max(draw.texel_rect[1], s[1]);
        draw.texel_rect[2] = std::min(draw.texel_rect[2], s[2]), draw.texel_rect[3] = std::min(draw.texel_rect[3], s[3]);
    }
    // An empty rectangle, such as one wholly outside the clip, records nothing and takes no
    // pipeline reference.
    if (draw.texel_rect[0] >= draw.texel_rect[2] || draw.texel_rect[1] >= draw.texel_rect[3]) return;
    render_pipeline_state_retain(pipeline);
    draw.pipeline = pipeline;
    draw.texels = texture;
    // The origin stays uncut, -10 in the example above, so the position of the texture is not lost
    // when its left or top edge is clipped.
    draw.texel_origin[0] = x;
    draw.texel_origin[1] = y;
    cmd->cmd->raster_passes[cmd->render_encoder->raster_pass]->draws.push_back(draw);
}

// Records one host call for each heap that has a buffer, so the populating happens when the
// command buffer runs. The lambda captures nothing, which lets it convert to a plain procedure
// pointer; the buffer travels as the context, with no release procedure.
void cmd_populate_heaps(_Cmd_Buffer* cmd, const Gpu_Heap& heap, const Texture_Heap& texture_heap) {
    _assert_cmd(cmd);
    const Host_Call_Proc populate = [](void* buffer) { cpu_buffer_populate(static_cast<Cpu_Buffer*>(buffer)); };
    for (Cpu_Buffer* buffer : {heap.buffer, texture_heap.heap})
        if (buffer) cmd_record_host_call(cmd, populate, buffer, nullptr);
}

// May be used inside or outside a pass. release may be null, as it is for cmd_populate_heaps.
void cmd_record_host_call(_Cmd_Buffer* cmd, Host_Call_Proc proc, void* context, Host_Call_Proc release) {
    _assert_cmd(cmd);
    LMK_ASSERT(proc != nullptr, "Host call procedure must not be nil");
    Command c;
    c.kind = Command_Kind::Host_Call;
    c.host_call.proc = proc;
    c.host_call.release = release;
    c.host_call.context = context;
    _push(cmd, c);
}

// ---------------------------------------------------------------------------
// Copies.

u32 copy_bytes_per_pixel(Texture_Format format) {
    // A format without an entry counts as 4 bytes a pixel.
    Texture_Format_Info info;
    if (!texture_format_info(format, &info)) return 4;
    return info.copy_bytes;
}

// Bytes a copy touches from the start of its buffer region.
static u64 _extent(u64 pitch, u32 rows, u64 row_bytes) { return rows ? pitch * (rows - 1) + row_bytes : 0; }

// Records a read-back of the whole texture to the start of the heap, with rows packed tightly. It
// pushes its own begin and end commands and leaves the encoder pointers alone.
void cmd_copy_texture_to_memory(_Cmd_Buffer* cmd, const _Texture& texture, const Gpu_Heap& heap) {
    _assert_cmd(cmd);
    LMK_ASSERT(texture.texture != nullptr, "Src_texture is invalid");
    LMK_ASSERT(heap.buffer != nullptr, "Dst_heap is invalid");
    Texture_Object* t = texture.texture;
    Texture_Region_Layout layout = texture_region_layout(t, t->view.width, t->view.height);
    // Block layouts are copied in the layout's own element size. Other formats use the size a copy
    // has in memory, which may differ from the texture's stride.
    u32 dst_stride = layout.block ? layout.stride : copy_bytes_per_pixel((Texture_Format)t->view.format);
    u64 dst_pitch = (u64)layout.elements * dst_stride;
    // Rows have no padding, so the extent is pitch times rows: 100 elements of 16 bytes over 50
    // rows need 80000 bytes. If that does not fit, nothing is recorded.
    if (_extent(dst_pitch, layout.rows, dst_pitch) > heap.size) {
        logging::error(logging::Category::RHI, "Texture read-back skipped: %d bytes do not fit in a heap of %d bytes",
                       dst_pitch * layout.rows, heap.size);
        return;
    }
    Command begin;
    begin.kind = Command_Kind::Begin_Compute_Pass;
    begin.pass.label = NO_LABEL;
    _push(cmd, begin);
    Command c;
    c.kind = Command_Kind::Copy;
    // Each element moves the smaller of the two strides, so neither side is read or written past
    // its element.
    c.copy = Copy_Rows{t->view.data, layout.pitch, layout.stride, heap.buffer->contents, dst_pitch, dst_stride,
                       layout.elements, std::min(layout.stride, dst_stride), layout.rows, false};
    _push(cmd, c);
    Command end;
    end.kind = Command_Kind::End_Compute_Pass;
    end.pass.label = NO_LABEL;
    _push(cmd, end);
}

// Records one copy per region, in order. An unusable region is skipped and the rest still go
// ahead. The compute pass is closed at the end even when the caller had opened it, so a dispatch
// after this call needs a new pass.
void cmd_copy_memory_to_textures_batch(_Cmd_Buffer* cmd, const Gpu_Heap& heap,
                                       std::span<const Texture_Copy_Region> regions) {
    _assert_cmd(cmd);
    LMK_ASSERT(heap.buffer != nullptr, "Src_heap is invalid");
    if (!cmd->compute_encoder) cmd_begin_compute_pass(cmd, "");
    for (const Texture_Copy_Region& region : regions) {
        if (!region.texture || !region.texture->texture || region.width == 0 || region.height == 0) continue;
        Texture_Object* t = region.texture->texture;
        // A depth of 0 counts as 1; more than one slice is refused below.
        u32 depth = region.depth ? region.depth : 1;
        if (region.width > t->view.width || region.height > t->view.height || depth > 1) {
            logging::error(logging::Category::RHI,
                           "Texture upload skipped: region %dx%dx%d is larger than the %dx%d texture", region.width,
                           region.height, depth, t->view.width, t->view.height);
            continue;
        }
        Texture_Region_Layout layout = texture_region_layout(t, region.width, region.height);
        u32 pixel_bytes = copy_bytes_per_pixel((Texture_Format)t->view.format);
        u32 src_stride = layout.block ? layout.stride : pixel_bytes;
        // Zero bytes_per_row means rows without padding: 100 pixels of 4 bytes give a pitch of
        // 400.
        u64 src_pitch = region.bytes_per_row ? region.bytes_per_row : (u64)region.width * pixel_bytes;
        // The last row counts only its own bytes, so a source that ends without trailing padding
        // is accepted: 4 rows of 200 bytes at a pitch of 256 need 3 * 256 + 200 = 968, not 1024.
        u64 extent = _extent(src_pitch, layout.rows, (u64)layout.elements * src_stride);
        // Testing the offset first keeps the subtraction from wrapping. With a heap of 1000 bytes
        // and an offset of 900, an extent of 150 exceeds the 100 left and the region is skipped.
        if (region.source_offset > heap.size || extent > heap.size - region.source_offset) {
            logging::error(logging::Category::RHI,
                           "Texture upload skipped: %d bytes at offset %d reach past the end of a heap of %d bytes",
                           extent, region.source_offset, heap.size);
            continue;
        }
        Command c;
        c.kind = Command_Kind::Copy;
        c.copy = Copy_Rows{heap.buffer->contents + region.source_offset, src_pitch, src_stride, t->view.data,
                           layout.pitch, layout.stride, layout.elements, std::min(layout.stride, src_stride),
                           layout.rows, true};
        c.copy.texture = t;
        _push(cmd, c);
    }
    cmd_end_compute_pass(cmd);
}

}  // namespace rhi
