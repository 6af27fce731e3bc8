#pragma once
// Recorded command lists and their execution.
//
// A command buffer is a list of commands. Everything a command needs at
// execution is captured when it is recorded: a dispatch copies the argument
// table's buffer bindings and holds a reference to its pipeline state; a copy
// captures host pointers, pitches and sizes that were bounds-checked at record
// time. Only an indirect dispatch reads memory for its size, when it executes,
// so that a kernel earlier in the same command buffer can write it.
//
// Each dispatch finishes before the next command runs, so barriers need no
// work at execution; they are recorded for bookkeeping.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "rhi/rhi.h"

namespace rhi {

// The buffer, texture and sampler bindings of one argument table.
inline constexpr u32 ARGUMENT_TABLE_MAX_BUFFERS = LMK_MAX_BUFFER_BINDINGS;
inline constexpr u32 ARGUMENT_TABLE_MAX_TEXTURES = 31;
inline constexpr u32 ARGUMENT_TABLE_MAX_SAMPLERS = 16;

struct Argument_Table {
    u64 buffers[ARGUMENT_TABLE_MAX_BUFFERS] = {};
    u64 textures[ARGUMENT_TABLE_MAX_TEXTURES] = {};
    u64 samplers[ARGUMENT_TABLE_MAX_SAMPLERS] = {};
    std::string label;
};

// Pool state shared with the queues: how many of the pool's command buffers
// are committed and not yet finished.
struct Cmd_Allocator {
    std::mutex mutex;
    std::condition_variable finished;
    u32 in_flight = 0;
};

enum class Encoder_Kind : u8 { Compute, Render };

struct Render_Pipeline_State;
struct Depth_Stencil_State;

struct Encoder {
    Encoder_Kind kind = Encoder_Kind::Compute;
    Compute_Pipeline_State* pipeline = nullptr;  // bound by cmd_set_compute_pipeline (not owned)
    // Render encoders: the pass being recorded and the bound pipeline (not owned).
    u32 raster_pass = 0;
    Render_Pipeline_State* render_pipeline = nullptr;
    const Depth_Stencil_State* depth_stencil = nullptr;
    bool scissored = false;             // cmd_set_scissor
    int32_t scissor[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 (exclusive)
};

// A render pass as recorded: its attachments and its draws in order. It runs
// as one command (rhi/raster_cpu.h).
struct Raster_Target {
    Texture_Object* texture = nullptr;  // null: the slot is unused
    Load_Action load = Load_Action::Dont_Care;
    float clear[4] = {};
};

struct Raster_Draw {
    Render_Pipeline_State* pipeline = nullptr;  // one reference held
    bool depth_state = false;                   // the pipeline has a depth-stencil state:
    u32 depth_compare = 0;                      //   its compare function
    bool depth_write = false;                   //   and write flag
    u64 buffers[LMK_MAX_BUFFER_BINDINGS] = {};  // argument table at record time
    u64 index_address = 0;                      // 32-bit indices, read when the pass runs
    u32 index_count = 0;                        // inside the index range
    u64 push_hash = 0;                          // of the constants pushed for it
    bool scissored = false;                     // drawn only inside `scissor`
    int32_t scissor[4] = {0, 0, 0, 0};          // x0, y0, x1, y1 in pixels (exclusive)
    // A texel draw (cmd_draw_texels) instead of indexed triangles: the source
    // texture, where its texel (0, 0) lands and the pixel rectangle drawn
    // (x0, y0, x1, y1; x1 and y1 exclusive).
    const Texture_Object* texels = nullptr;
    int32_t texel_origin[2] = {0, 0};
    int32_t texel_rect[4] = {0, 0, 0, 0};
};

struct Raster_Pass {
    std::string label;
    Raster_Target colors[MAX_COLOR_ATTACHMENTS];
    u32 color_count = 0;
    bool depth_used = false;  // depth testing runs (against `depth.texture` when it is one)
    Raster_Target depth;      // clear[0] is the clear depth
    bool reuse_unchanged_tiles = false;  // see Render_Pass_Desc
    std::vector<Raster_Draw> draws;
};

enum class Command_Kind : u8 {
    Begin_Compute_Pass,
    End_Compute_Pass,
    Barrier,
    Dispatch,
    Dispatch_Indirect,
    Copy,
    Host_Call,
    Render_Pass,
};

// Work done on the host at its place in the command list (acceleration
// structure builds recorded into a command buffer). `release` (may be null)
// runs once when the command buffer is freed, executed or not.
using Host_Call_Proc = void (*)(void* context);

// Rows of elements copied between two host regions; each element copies
// `element_bytes` (the smaller of the two strides). Block-compressed textures
// copy rows of blocks.
struct Copy_Rows {
    u8* src = nullptr;
    u64 src_pitch = 0;
    u32 src_stride = 0;
    u8* dst = nullptr;
    u64 dst_pitch = 0;
    u32 dst_stride = 0;
    u32 elements = 0;  // per row
    u32 element_bytes = 0;
    u32 rows = 0;
    bool to_texture = false;
    Texture_Object* texture = nullptr;  // the texture written, when one is
};

struct Command {
    Command_Kind kind = Command_Kind::Barrier;
    union {
        struct {
            u32 label;  // index into Cmd_Buffer_Object::labels, or NO_LABEL
        } pass;
        struct {
            u64 after_stages;
            u64 before_stages;
            u64 visibility;
            bool queue_stages;  // a pending barrier issued when a pass opened
        } barrier;
        struct {
            Compute_Pipeline_State* pipeline;  // one reference held
            Lmk_Dispatch_Args args;
        } dispatch;
        struct {
            Compute_Pipeline_State* pipeline;  // one reference held
            Compute_Pipeline_State* second;    // run group by group after `pipeline`, or null; one reference held
            Compute_Pipeline_State* third;     // run group by group after `second`, or null; one reference held
            u64 buffers[LMK_MAX_BUFFER_BINDINGS];
            u64 address;    // of the 24 argument bytes
            u64 available;  // bytes of the range from `address` on
        } indirect;
        Copy_Rows copy;
        struct {
            u32 index;  // into Cmd_Buffer_Object::raster_passes
        } render;
        struct {
            Host_Call_Proc proc;
            Host_Call_Proc release;
            void* context;
        } host_call;
    };
    // Dispatches: skipped once `stop` holds `stop_value` (null: never), and
    // with `stop_within` also tile by tile while running.
    Shared_Event* stop = nullptr;
    u64 stop_value = 0;
    bool stop_within = false;
    Command() : pass{0} {}
};
inline constexpr u32 NO_LABEL = 0xFFFFFFFFu;

struct Cmd_Buffer_Object {
    std::atomic<uint32_t> refs{1};
    Cmd_Allocator* allocator = nullptr;
    std::vector<Command> commands;
    std::vector<std::string> labels;
    std::vector<Residency_Set_Object*> residency_sets;  // made resident for this buffer only
    std::vector<Raster_Pass*> raster_passes;
    Encoder compute_encoder{Encoder_Kind::Compute, nullptr};
    Encoder render_encoder{Encoder_Kind::Render, nullptr};
    bool ended = false;
    bool committed = false;
    // Memory ran out executing it; and who is told so.
    std::atomic<bool> out_of_memory{false};
    Memory_Watch memory_watch;
    // The stop fence given to the dispatches recorded now, and one reference
    // to every event a command of the buffer watches.
    Shared_Event* stop = nullptr;
    u64 stop_value = 0;
    bool stop_within = false;
    std::vector<Shared_Event*> stop_events;
};

Cmd_Buffer_Object* cmd_buffer_object_create(Cmd_Allocator* allocator);
void cmd_buffer_object_retain(Cmd_Buffer_Object* cmd);
// Frees the list (and drops its pipeline references) with the last reference.
void cmd_buffer_object_release(Cmd_Buffer_Object* cmd);

// Runs the list on the calling thread, dispatches on the device's pool.
// False when memory ran out in a command (std::bad_alloc, on this thread or
// in a dispatch's task): the commands after it are skipped, and the refusal
// is counted as the device's (`device_memory_refusals`). The buffer is marked
// as having run out of memory (and its watch set) for that, and for any other
// refusal noted on this thread while it ran.
bool cmd_buffer_object_execute(Cpu_Device* device, Cmd_Buffer_Object* cmd);
// Counts the buffer in or out of its pool's in-flight work.
void cmd_buffer_object_begin_flight(Cmd_Buffer_Object* cmd);
void cmd_buffer_object_end_flight(Cmd_Buffer_Object* cmd);

// Records a host call at the current place of the command buffer; it runs on
// the queue's thread when execution reaches it. Asserts "Cmd is invalid".
void cmd_record_host_call(_Cmd_Buffer* cmd, Host_Call_Proc proc, void* context, Host_Call_Proc release);

// Runs one dispatch of `entry` over the grid in `args` (whose thread counts
// and group counts are filled) on the pool, in thread-group tiles; tiles not
// begun are skipped once `stop` (when given) holds `stop_value`.
void run_dispatch(Cpu_Device* device, Lmk_Kernel_Entry entry, const Lmk_Dispatch_Args* args,
                  const Shared_Event* stop = nullptr, u64 stop_value = 0);

}  // namespace rhi
