#pragma once
// Command pools and command buffers: the compute and copy commands.
//
// A pool owns a 16 MiB transient buffer for push constants (16-byte-aligned
// bump allocation, rewound by a reset), its command buffers of the current
// cycle and reusable argument tables. A command buffer records passes,
// pipeline bindings, push constants, dispatches, barriers and copies; a queue
// executes it later (rhi/queue.h). Every pass binds the resource heap at
// argument-table buffer 0, push constants at 1 and the sampler heap at 2.
//
// A pool and its command buffers belong to one thread.

#include <cstring>
#include <span>
#include <string_view>

#include "rhi/rhi.h"
#include "rhi/shader.h"

namespace rhi {

// Pools.
// Error 0 success; 1 the command allocator cannot be made; 2 the transient
// buffer cannot be made. A residency set that cannot be made leaves the pool
// without one. Asserts "Device is nil", "Device is invalid".
u32 create_cmd_pool(Device* device, Cmd_Pool* pool);
// Starts a new cycle: releases the command buffers of the finished cycle and
// rewinds the transient offset and the next index; argument tables stay.
// Nothing for a pool without an allocator. The caller knows that the previous
// cycle has finished; should a buffer of it still be running, the reset waits
// for it (with a warning) rather than rewind memory in use.
void cmd_pool_reset(Cmd_Pool* pool);
// Waits until no command buffer of the pool is still running (with a warning
// when that takes longer than the nominal wait), then releases everything.
// Nothing for a pool without an allocator.
void destroy_cmd_pool(Cmd_Pool* pool);

// Command buffers.
// Begins the next command buffer of the cycle. Error 0 success, 2 failure
// (empty record). Asserts "Pool is invalid".
u32 cmd_buffer_begin(Cmd_Pool* pool, _Cmd_Buffer* cmd);
// Ends any open encoders and the command buffer. Asserts "Cmd is invalid".
void cmd_buffer_end(_Cmd_Buffer* cmd);
// Has the buffer's execution set `watch` when memory runs out in it; given
// while it records. Asserts "Cmd is invalid".
void cmd_buffer_watch_memory(_Cmd_Buffer* cmd, Memory_Watch watch);

// Compute passes.
void cmd_begin_compute_pass(_Cmd_Buffer* cmd, std::string_view label);
void cmd_end_compute_pass(_Cmd_Buffer* cmd);
// Asserts "Cmd is invalid", "Pipeline is invalid".
void cmd_set_compute_pipeline(_Cmd_Buffer* cmd, const Compute_Pipeline& pipeline);
// Copies `size` bytes into the next 16-byte-aligned range of the transient
// buffer and binds its address at buffer index 1. When they do not fit,
// nothing is written or bound (the offset stays rounded up).
// Asserts "Cmd is invalid".
void cmd_push_constants_bytes(_Cmd_Buffer* cmd, const void* data, u64 size);
template <class T>
void cmd_push_constants(_Cmd_Buffer* cmd, const T& data) {
    cmd_push_constants_bytes(cmd, &data, sizeof(T));
}
// A grid of threads_x x threads_y x 1 threads in 8 x 8 x 1 groups.
// Asserts "Cmd is invalid", "Threads_x > 0 is required", "Threads_y > 0 is required".
void cmd_dispatch_no_constants(_Cmd_Buffer* cmd, u32 threads_x, u32 threads_y, u32 threads_z);
template <class T>
void cmd_dispatch_with_constants(_Cmd_Buffer* cmd, const T& constants, u32 threads_x, u32 threads_y, u32 threads_z) {
    cmd_push_constants(cmd, constants);
    cmd_dispatch_no_constants(cmd, threads_x, threads_y, threads_z);
}
// A dispatch whose 24 argument bytes (threads per grid, threads per group:
// six u32) are read at range.address + args_offset when it executes. When the
// 24 bytes do not lie inside the range, or a group size is 0, the dispatch is
// skipped at execution with an error in the log.
// Asserts "Cmd is invalid", "Indirect args buffer address is zero",
// "args_offset exceeds range size".
void cmd_dispatch_indirect_range(_Cmd_Buffer* cmd, Gpu_Range range, u64 args_offset);
// Two kernels over one indirect grid (its arguments read once, as above, before
// either runs), with the pushed constants and bindings of the call: `first`
// then `second`, thread group by thread group. Group g of `second` runs after
// group g of `first` has finished, while what that group wrote is still close
// at hand; there is no barrier between the two kernels otherwise, so a group
// of `second` may rely only on what the same group of `first` wrote (and on
// everything written before the call). The open encoder's pipeline stays as
// it was. With `third`, group g of `third` runs after group g of `second`,
// with the same rule. Asserts as cmd_dispatch_indirect_range, and "Pipeline is
// invalid".
void cmd_dispatch_indirect_range_paired(_Cmd_Buffer* cmd, const Compute_Pipeline& first,
                                        const Compute_Pipeline& second, Gpu_Range range, u64 args_offset,
                                        const Compute_Pipeline* third = nullptr);
// A full dispatch-to-dispatch barrier: recorded at once on an open encoder,
// otherwise added to the pending barrier that the next pass issues.
void cmd_barrier(_Cmd_Buffer* cmd);

// Work the CPU may stop early. Dispatches recorded after this call (until
// `cmd_clear_stop_fence`) are skipped once `stop` holds `value` or more when
// they would begin; with `within_dispatch` a dispatch already running also
// skips the thread-group tiles it has not begun (its results are then
// partial), without it a dispatch that has begun runs to its end. Copies,
// host calls, render passes and the queue's signals are never skipped.
// Asserts "Cmd is invalid", "Fence is invalid".
void cmd_set_stop_fence(_Cmd_Buffer* cmd, const Fence& stop, u64 value, bool within_dispatch);
// Dispatches recorded from now on are not stopped. Asserts "Cmd is invalid".
void cmd_clear_stop_fence(_Cmd_Buffer* cmd);

// Render passes (the interface's).
// Opens a render encoder over the first `color_attachment_count` colour
// attachments (at most 8): each attachment's texture, or the drawable's when
// the texture is empty; loaded, cleared or left undefined by its load action
// and always stored. With `depth_attachment.used` the depth texture is loaded,
// cleared or left undefined, tested and written by the pipelines' depth state
// during the pass, and never stored. The render area is the smallest
// attachment. Binds the descriptor heaps at 0 and 2 and issues the pending
// barrier. Attachments that cannot be rendered to (no texture, a depth or
// block format as colour) are left out with an error in the log.
// Asserts "Cmd is invalid".
void cmd_begin_render_pass(_Cmd_Buffer* cmd, const Render_Pass_Desc& desc);
// Ends the open render encoder (cmd_buffer_end also does).
void cmd_end_render_pass(_Cmd_Buffer* cmd);
// Binds the render pipeline (and its depth-stencil state) for the next draws.
// Asserts "Cmd is invalid", "Pipeline is invalid".
void cmd_set_render_pipeline(_Cmd_Buffer* cmd, const Render_Pipeline& pipeline);
// Draws `index_count` indices as triangles: 32-bit vertex ids read from the
// range when the pass runs, one instance, base vertex 0. The argument table
// (push constants included) is taken as it is now. A count beyond the range
// draws the indices inside it and logs an error.
// Asserts "Cmd is invalid", "Index buffer GPU address is zero", "Index count must be > 0".
void cmd_draw_indexed_no_constants(_Cmd_Buffer* cmd, Gpu_Range index_range, u32 index_count);
// Restricts the following draws of the pass to the pixels of `rect` (x0, y0,
// x1, y1; x1 and y1 exclusive); null draws in the whole render area again.
// Fragments outside are neither shaded nor written; quads keep their helper
// lanes, so derivatives are those of the unrestricted draw.
// Asserts "Cmd is invalid".
void cmd_set_scissor(_Cmd_Buffer* cmd, const int32_t* rect);
// Draws a texture's texels one to one without running a vertex or fragment
// function: texel (i, j) of `texture` is the fragment colour at pixel
// (x + i, y + j) of colour attachment 0, for the pixels inside `clip` (x0, y0,
// x1, y1 in pixels, x1 and y1 exclusive) and the render area, blended by the
// bound pipeline's blend state and rounded to the attachment's format. Takes
// its place among the pass's draws in order; the same pixels as a quad of the
// texture's size at (x, y) whose fragment function returns `texture.read` of
// its pixel. A pass that reuses unchanged tiles counts the texture as read by
// the tiles the draw covers. RGBA16_Float sources only: another format, an
// empty texture or a missing pipeline logs an error and draws nothing. Depth
// is neither tested nor written.
// Asserts "Cmd is invalid".
void cmd_draw_texels(_Cmd_Buffer* cmd, const Texture_Object* texture, int32_t x, int32_t y, const int32_t clip[4]);

// Memory that the work after this point writes whole: the queue takes its
// pages when it reaches this point, in large pages where the system has them,
// instead of one page fault at a time inside that work (which would cost it
// many times its own time). Contents are kept; the heaps must outlive the
// command buffer's execution. Never stopped. Asserts "Cmd is invalid".
void cmd_populate_heaps(_Cmd_Buffer* cmd, const Gpu_Heap& heap, const Texture_Heap& texture_heap);

// Copies. Regions that would reach outside the heap or the texture are
// skipped with an error in the log.
// Mip 0 of the whole texture into the heap at offset 0, tightly packed
// (1 byte per pixel for R8_Unorm, 2 for R16_Float, 8 for RGBA16_Float, 16 for
// RGBA32_Float, rows of blocks for block formats, 4 for every other format).
// Asserts "Cmd is invalid", "Src_texture is invalid", "Dst_heap is invalid".
void cmd_copy_texture_to_memory(_Cmd_Buffer* cmd, const _Texture& texture, const Gpu_Heap& heap);
// Uploads each region from the heap into its texture; regions without a
// texture or with zero width or height are skipped.
// Asserts "Cmd is invalid", "Src_heap is invalid".
void cmd_copy_memory_to_textures_batch(_Cmd_Buffer* cmd, const Gpu_Heap& heap,
                                       std::span<const Texture_Copy_Region> regions);

// Bytes per pixel that buffer copies count for a format (rows of blocks aside).
u32 copy_bytes_per_pixel(Texture_Format format);

}  // namespace rhi
