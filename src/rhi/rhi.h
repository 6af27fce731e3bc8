#pragma once
// The render-hardware interface: records shared by every part of the GPU layer,
// and the device.
//
// The "GPU" here is the CPU. Its memory is host memory that never moves, so a
// GPU address is simply a host address (0 means absent), and kernels cast the
// addresses they are given into real pointers. Compute kernels are native
// functions with the calling convention of rhi/kernel_abi.h; queues are worker
// threads that execute recorded command lists in order; dispatches run on one
// shared thread pool. The objects the records point at are defined next to
// their procedures: buffers and the dispatch pool in rhi/device_cpu.h, events
// in rhi/fence.h, queue workers in rhi/queue_cpu.h, residency bookkeeping in
// rhi/residency_set.h, command lists in rhi/command_cpu.h and pipeline states
// in rhi/shader_cpu.h.
//
// Every record keeps a pointer to its device. A record is empty when its
// backing object is absent; constructors leave the output empty on failure;
// broken preconditions stop the program with fixed texts.
//
// Threads. A record is made, recorded into, submitted and destroyed by one
// thread at a time: the main thread, except for the calls below. Queue
// workers and the dispatch pool only read what commands captured at record
// time, and look up descriptor slots and the buffer registry.
// May run on any thread, at the same time as the main thread:
// - `create_shader_library` (compile workers, the helper of a busy step; see
//   rhi/shader_compiler.h), and the release of what a compile or a renderer
//   holds: `destroy_shader_library`, `destroy_compute_pipeline`,
//   `destroy_callable_table` (a renderer is released on a helper thread
//   during a scene switch while the interface thread draws; its references
//   are atomic and the loaded-library map is locked);
// - `shader_compile_cancel` (rhi/shader_compiler.h): a renderer released on
//   a helper thread cancels the compile of its specialised build with it;
//   the cancel record is locked;
// - the descriptor slots (`descriptor_slot_take`, `descriptor_slot_write`,
//   `descriptor_slot_give_back`, `descriptor_slot_read`): the free lists are
//   locked, a slot's value is read and written atomically;
// - the buffer registry (`buffer_registry_add`, `buffer_registry_remove`,
//   `buffer_registry_find`): locked, shared for look-ups;
// - waiting on and reading a fence (`fence_wait`, `fence_signaled_value`,
//   `shared_event_wait`, `shared_event_signaled_value`; rhi/fence.h): the
//   value is atomic and waits sleep on the event's own lock (the helper of a
//   busy step waits for a running sample this way);
// - `shader_compiler_get`: the compiler is made once, under a lock, by
//   whichever compile comes first;
// - a queue's residency list (`queue_add_residency_set`,
//   `queue_remove_residency_set` and the queries): changed under the queue
//   worker's lock; committing to a queue and waiting for it are locked too;
// - making and releasing objects of a thread's own: a queue, a command pool,
//   heaps, textures, residency sets, pipelines and acceleration structures,
//   recorded into and submitted by that thread alone (a live-link reload
//   makes its scene ready this way on its reader's thread, and a scene
//   swapped out is released on a thread of its own).
// Nothing else is safe off the main thread; in particular a queue, a command
// pool, a residency set or a heap is used by one thread at a time.
//
// How the other layers of the interface build on this one:
// - Bindless objects (function tables, top-level acceleration structures):
//   allocate an object whose first 32 bits are its LMK_OBJECT_KIND_* (layouts
//   in rhi/prelude/device_views.h), take a slot with `descriptor_slot_take`,
//   store the object with `descriptor_slot_write`, and on destruction call
//   `descriptor_slot_give_back` (the slot then points at the dead object)
//   before freeing the object.
// - Geometry addresses: `buffer_registry_find` maps a GPU address back to its
//   buffer heap and offset.
// - Residency of other allocations: `residency_set_add_allocation` /
//   `residency_set_remove_allocation` with the object's address.
// - Compiled kernels: a `Compute_Pipeline_State` (rhi/shader_cpu.h) holds the
//   entry point; its `on_release` hook drops the library reference once no
//   recorded dispatch uses the state any more.
// - Work that runs on the host in command order (acceleration-structure builds
//   recorded into a command buffer): `cmd_record_host_call`
//   (rhi/command_cpu.h). Work done at once on the legacy queue:
//   `queue_object_run_and_wait(device->legacy_queue, ...)` (rhi/queue_cpu.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "rhi/kernel_abi.h"
#include "rhi/prelude/device_views.h"

namespace rhi {

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;

// ---------------------------------------------------------------------------
// Fixed sizes.

inline constexpr u32 RESOURCE_HEAP_SLOTS = 100000;
inline constexpr u32 SAMPLER_HEAP_SLOTS = 1000;
inline constexpr u32 DESCRIPTOR_SLOT_BYTES = 8;
inline constexpr u32 QUEUE_MAX_RESIDENCY_SETS = 32;
inline constexpr u32 BUFFER_REGISTRY_INITIAL_CAPACITY = 16;
inline constexpr u64 CMD_POOL_TRANSIENT_BYTES = 16ull * 1024 * 1024;
inline constexpr u64 PUSH_CONSTANT_ALIGNMENT = 16;
// The wait that queue_submit_and_wait and queue_wait_idle nominally allow.
inline constexpr u32 QUEUE_WAIT_TIMEOUT_MS = 10000;
// Thread-group size of every direct dispatch.
inline constexpr u32 DISPATCH_GROUP_WIDTH = 8;
inline constexpr u32 DISPATCH_GROUP_HEIGHT = 8;
// Barrier masks: the dispatch stage and device-wide visibility.
inline constexpr u64 BARRIER_STAGE_DISPATCH = 1ull << 27;
inline constexpr u64 BARRIER_VISIBILITY_DEVICE = 1;
// Size of the indirect dispatch arguments read at execution: threads per grid
// (three u32) followed by threads per thread group (three u32).
inline constexpr u64 INDIRECT_DISPATCH_ARGS_BYTES = 24;

// ---------------------------------------------------------------------------
// Objects behind the records (rhi/device_cpu.h, rhi/command_cpu.h).

struct Cpu_Device;             // the execution engine standing in for the GPU
struct Cpu_Buffer;             // one block of host memory that never moves
struct Queue_Object;           // a worker thread executing committed work in order
struct Shared_Event;           // a 64-bit value that only grows, with waiting
struct Residency_Set_Object;   // bookkeeping of resident allocations
struct Cmd_Allocator;          // per-pool state shared with the queues
struct Cmd_Buffer_Object;      // a recorded command list
struct Encoder;                // an open compute or render pass of a command list
struct Argument_Table;         // buffer bindings a dispatch snapshots
struct Compute_Pipeline_State; // what a dispatch runs
struct Shader_Compiler;        // the run-time compiler (set up by the shader layer)
struct Library_Object;         // a loaded library of compiled shading code (shader layer)
struct Binary_Function_Object; // a compiled function of a library (shader layer)

// ---------------------------------------------------------------------------
// Enumerations.

#define LMK_HEAP_KIND_MEMBERS(X)                                  \
    X(Upload, 0) /* CPU-written data read by kernels */           \
    X(Gpu_Only, 1) /* data only kernels touch */                  \
    X(Readback, 2) /* kernel-written data read back by the CPU */
LMK_ENUM(Heap_Kind, u32, LMK_HEAP_KIND_MEMBERS, nullptr)

#define LMK_TEXTURE_FORMAT_MEMBERS(X)                                             \
    X(Undefined, 0)                                                               \
    X(R8_Unorm, 1)                                                                \
    X(RGBA8_Unorm, 2)                                                             \
    X(RGBA8_Srgb, 3)                                                              \
    X(BGRA8_Unorm, 4)                                                             \
    X(BGRA8_Srgb, 5)                                                              \
    X(R16_Float, 6)                                                               \
    X(R32_Float, 7)                                                               \
    X(RGBA16_Float, 8)                                                            \
    X(RGBA32_Float, 9)                                                            \
    X(Depth32_Float, 10)                                                          \
    X(Depth24_Stencil8, 11) /* stored as 32-bit float depth plus 8-bit stencil */ \
    X(BC1_RGBA_Unorm, 12)                                                         \
    X(BC3_RGBA_Unorm, 13)                                                         \
    X(BC4_R_Unorm, 14)                                                            \
    X(BC5_RG_Unorm, 15)                                                           \
    X(BC6H_RGB_UFloat, 16)                                                        \
    X(BC7_RGBA_Unorm, 17)
LMK_ENUM(Texture_Format, u32, LMK_TEXTURE_FORMAT_MEMBERS, nullptr)
inline constexpr u32 TEXTURE_FORMAT_COUNT = 18;

// Texture usage bits.
inline constexpr u32 TEXTURE_USAGE_SHADER_READ = 1;
inline constexpr u32 TEXTURE_USAGE_SHADER_WRITE = 2;
inline constexpr u32 TEXTURE_USAGE_RENDER_TARGET = 4;
inline constexpr u32 TEXTURE_USAGE_RENDER_TARGET_REQUEST = 8;

enum class Descriptor_Heap_Kind : u32 { Resources = 0, Samplers = 1 };

// Failure values of the shader layer; only None and the first failure value
// are ever produced.
#define LMK_SHADER_ERROR_MEMBERS(X) \
    X(None, 0)                      \
    X(Compilation_Failed, 1)        \
    X(Out_Of_Memory, 2)             \
    X(Unknown, 3)
LMK_ENUM(Shader_Error, u32, LMK_SHADER_ERROR_MEMBERS, nullptr)
#define LMK_PIPELINE_ERROR_MEMBERS(X) \
    X(None, 0)                        \
    X(Creation_Failed, 1)             \
    X(Out_Of_Memory, 2)               \
    X(Unknown, 3)
LMK_ENUM(Pipeline_Error, u32, LMK_PIPELINE_ERROR_MEMBERS, nullptr)
#define LMK_CALLABLE_TABLE_ERROR_MEMBERS(X) \
    X(None, 0)                              \
    X(Creation_Failed, 1)                   \
    X(Out_Of_Memory, 2)                     \
    X(Unknown, 3)
LMK_ENUM(Callable_Table_Error, u32, LMK_CALLABLE_TABLE_ERROR_MEMBERS, nullptr)

// ---------------------------------------------------------------------------
// Device.

// A shared-storage buffer of 8-byte slots; slot i holds the address of the
// object at bindless index i. Every such object starts with a 32-bit kind
// (LMK_OBJECT_KIND_*, rhi/prelude/device_views.h); an empty slot points at the
// dead object (kind 0, all zeros), which shading code reads as an empty
// resource instead of touching freed memory.
struct Descriptor_Heap {
    Cpu_Buffer* buffer = nullptr;
    Descriptor_Heap_Kind kind = Descriptor_Heap_Kind::Resources;
    u32 capacity = 0;
};

// Maps a GPU address back to the buffer that holds it.
struct Buffer_Registry_Entry {
    u64 address = 0;
    u64 size = 0;
    Cpu_Buffer* buffer = nullptr;
};

struct Device {
    // The execution engine (dispatch pool, device facts). Absent: the device
    // is invalid.
    Cpu_Device* cpu = nullptr;
    // The run-time shading compiler; made by the shader layer on first use
    // (under Cpu_Device::compiler_mutex, through shader_compiler_get).
    Shader_Compiler* compiler = nullptr;
    // A plain queue that exists only on the legacy device family; it serves
    // only to build acceleration structures at once.
    Queue_Object* legacy_queue = nullptr;
    // True on the modern family: no legacy queue, acceleration structures are
    // built by recorded commands.
    bool supports_apple9_family = false;
    Descriptor_Heap resource_heap;
    Descriptor_Heap sampler_heap;
    // Free slot indices. A slot is taken from the back and given back to the
    // back, so a fresh device hands out 0, 1, 2 ... and the most recently freed
    // slot is reused first.
    std::vector<u32> resource_free_list;
    std::vector<u32> sampler_free_list;
    // Every buffer heap, appended on creation and swap-removed on destruction.
    std::vector<Buffer_Registry_Entry> buffer_registry;
};

// Which device family `create_device` reports: the modern one (acceleration
// structures recorded into command buffers) or the legacy one (built at once
// on the legacy queue). Both roads exist so both can be exercised.
enum class Device_Family : u32 { Apple9 = 0, Legacy = 1 };

// Makes the device: execution engine, family check (legacy queue on the legacy
// family), the two descriptor heaps with every slot pointing at the dead
// object, the two free lists and the registry. Returns true on success; on
// failure everything made so far is released and the record stays empty.
bool create_device(Device* device, Device_Family family = Device_Family::Apple9);
// Releases everything the device made. Waits for nothing: the caller has
// destroyed its queues first.
void destroy_device(Device* device);

// The threads that run dispatches and raster passes (the calling queue's
// thread and the pool's workers); a fresh device uses one per processor. It
// may change while queues have work in flight: that work goes on, and workers
// beyond the new count leave once their current job is done. False when not
// every new thread could be started (those that did are kept); 0 counts as 1.
bool device_set_thread_count(Device* device, u32 threads);
u32 device_thread_count(const Device* device);

// What the start-up line reports.
bool device_supports_raytracing(const Device* device);
bool device_supports_metal4(const Device* device);
// Writes what the device is (Info, RHI): "CPU device initialized successfully
// (%d threads, kernels compiled for %s, ray tracing: Embree)" with the
// dispatch threads and the kernels' instruction set; the shell calls it once
// both queues exist.
void log_device_initialized(const Device* device);

// Device memory the device could not give (a heap, a texture, a command
// pool, a structure's scratch) since the process started, on any thread: on
// this device an object is refused for want of memory, or of a thread. A
// caller tells such a refusal from others by the count before and after its
// step (`Render_Error` says what failed, not why). Each refusal is also
// counted as an allocation failure of the thread it happened on
// (`common::note_allocation_failure`), so a step that keeps its own account
// (`common::Load_Scope`) is refused for its own refusals alone; a command
// buffer waited for (`queue_submit_and_wait`) that ran out of memory counts
// for the thread that waited.
u64 device_memory_refusals();

// Set by a command buffer's execution when memory runs out in it (its later
// commands are skipped): its submitter's verdict on that buffer alone,
// whatever else the queue runs. Shared, so that it stays valid for whichever
// of the buffer and its watcher ends last (`cmd_buffer_watch_memory`).
using Memory_Watch = std::shared_ptr<std::atomic<bool>>;

// Descriptor slots. `descriptor_slot_take` removes the last free index; false
// when the heap is full (nothing taken). `descriptor_slot_write` stores an
// object's address in the slot. `descriptor_slot_give_back` points the slot at
// the dead object and appends it to the free list.
bool descriptor_slot_take(Device* device, Descriptor_Heap_Kind kind, u32* slot);
void descriptor_slot_write(Device* device, Descriptor_Heap_Kind kind, u32 slot, const void* object);
void descriptor_slot_give_back(Device* device, Descriptor_Heap_Kind kind, u32 slot);
// The address a slot holds (the dead object's for free and out-of-range slots).
const void* descriptor_slot_read(const Device* device, Descriptor_Heap_Kind kind, u32 slot);
// The object every empty slot points at.
const void* dead_slot_object();

// Buffer registry.
void buffer_registry_add(Device* device, Cpu_Buffer* buffer);
// Swap-removes the entry of `buffer` (nothing when absent).
void buffer_registry_remove(Device* device, Cpu_Buffer* buffer);
struct Registry_Lookup {
    Cpu_Buffer* buffer = nullptr;  // null when no entry contains the address
    u64 offset = 0;
};
// The first entry (in array order) whose [address, address + size) contains
// `address`.
Registry_Lookup buffer_registry_find(const Device* device, u64 address);

// ---------------------------------------------------------------------------
// Buffer heaps and textures (rhi/heap.h, rhi/texture.h).

struct Gpu_Heap {
    Device* device = nullptr;
    Cpu_Buffer* buffer = nullptr;  // absent: the heap is invalid
    u64 size = 0;
    Heap_Kind kind = Heap_Kind::Upload;
};

// A byte range of a heap as kernels see it.
struct Gpu_Range {
    u64 address = 0;
    u64 size = 0;
};

// The CPU view of a whole heap.
struct Heap_Mapping {
    u8* bytes = nullptr;  // null for a Gpu_Only heap
    u64 length = 0;
    Gpu_Range range;
};

struct Texture_Heap {
    Device* device = nullptr;
    Cpu_Buffer* heap = nullptr;  // absent: the heap is invalid
    u64 size = 0;
};

struct Texture_Desc {
    u32 width = 0;
    u32 height = 0;
    u32 depth = 1;       // not read: every texture is 2-D
    u32 mip_levels = 1;  // not read: every texture has one level
    Texture_Format format = Texture_Format::Undefined;
    u32 usage = 0;
    Heap_Kind memory = Heap_Kind::Upload;  // Gpu_Only: private storage, else shared
};

// What a texture's resource slot points at: the view that shading code reads,
// then what the host keeps. Pixels live in the texture heap the texture was
// placed in, rows `view.row_pitch` bytes apart (rows of 4 x 4 blocks for the
// block-compressed formats).
struct Texture_Object {
    Lmk_Texture_View view;      // kind LMK_OBJECT_KIND_TEXTURE, format = Texture_Format value
    u32 bytes_per_pixel = 0;    // storage bytes per pixel; 0 for block formats
    u32 usage = 0;              // the usage after mapping (1 read, 2 write, 4 render target)
    bool shared_storage = true; // false: private storage
    // Changes (atomically) around every write of the pixels by a copy, a
    // render pass or the host (texture_note_written); compute work that
    // writes textures is counted per device instead (dispatch_epoch).
    u64 version = 0;
    // Set once a pass that reuses unchanged tiles has remembered the texture
    // (read it, or drawn into it): only the end of such a texture can make
    // what those passes remember stale (texture_layout_epoch).
    std::atomic<bool> remembered{false};
};

struct _Texture {
    Device* device = nullptr;
    Texture_Object* texture = nullptr;  // absent: the texture is invalid
    u32 width = 0;
    u32 height = 0;
    Texture_Format format = Texture_Format::Undefined;
    u32 slot = 0;  // index into the resource descriptor heap
};

// ---------------------------------------------------------------------------
// Queues, fences, residency (rhi/queue.h, rhi/fence.h, rhi/residency_set.h).

// A set of allocations kept resident for the queues and command buffers that
// use it. Passed by value; its creator destroys it.
struct Residency_Set {
    Residency_Set_Object* handle = nullptr;
};

// The sets recorded by one queue.
struct Queue_Residency {
    Residency_Set sets[QUEUE_MAX_RESIDENCY_SETS];
    u32 count = 0;
};

struct Queue {
    Cpu_Device* device = nullptr;
    Queue_Object* queue = nullptr;          // absent: the queue is invalid
    Queue_Residency* residency = nullptr;   // null: no bookkeeping
};

struct Fence {
    Shared_Event* event = nullptr;
};

// ---------------------------------------------------------------------------
// Shader code and pipelines. Libraries and their compilation belong to the
// shader layer; a compute pipeline can also be made directly from a native
// entry point (rhi/shader_cpu.h).

struct Shader_Library {
    Library_Object* library = nullptr;
    Binary_Function_Object* binary_function = nullptr;
};

struct Compute_Pipeline {
    Compute_Pipeline_State* state = nullptr;  // absent: the pipeline is invalid
    // The library the entry point came from (none for a native entry point).
    // The state holds the reference that keeps it loaded.
    Library_Object* library = nullptr;
    Shader_Library lib;
};

// ---------------------------------------------------------------------------
// Command pools and command buffers (rhi/command.h).

struct Cmd_Pool {
    Cpu_Device* cpu = nullptr;
    Device* device = nullptr;
    Cmd_Allocator* allocator = nullptr;       // absent: the pool is invalid
    Cpu_Buffer* transient_buffer = nullptr;   // 16 MiB of push constants
    Residency_Set transient_residency;        // transient buffer and both heaps
    u64 transient_offset = 0;
    std::vector<Cmd_Buffer_Object*> cmd_buffers;  // made since the last reset
    std::vector<Argument_Table*> argument_tables; // table i serves buffer i of a cycle
    u32 next_index = 0;
};

struct Pending_Barrier {
    u64 after_stages = 0;
    u64 before_stages = 0;
    u64 visibility = 0;
    bool pending = false;
};

// A command buffer being recorded. A plain record owned by the caller.
struct _Cmd_Buffer {
    Cmd_Buffer_Object* cmd = nullptr;  // absent: the command buffer is invalid
    Encoder* compute_encoder = nullptr;
    Encoder* render_encoder = nullptr;
    Argument_Table* argument_table = nullptr;
    Cmd_Pool* pool = nullptr;
    Pending_Barrier barrier;
    u64 push_hash = 0;  // of the last pushed constants (draws that reuse tiles compare it)
};

// Render passes.

// 1 load, 2 clear; every other value: the previous contents need not be kept.
enum class Load_Action : u32 { Dont_Care = 0, Load = 1, Clear = 2 };
// Colour attachments are always stored and the depth attachment never is,
// whatever the store action says.
enum class Store_Action : u32 { Dont_Care = 0, Store = 1 };

struct Swapchain_Object;  // rhi/swapchain.h

// The image a swapchain hands out for one frame: an RGBA16_Float texture the
// size of the window in pixels.
struct Drawable {
    _Texture texture;
    Swapchain_Object* swapchain = nullptr;
    u64 frame = 0;  // acquisition number
};

struct Color_Attachment {
    _Texture texture;              // may be empty: then the drawable's texture
    Drawable* drawable = nullptr;  // may be none
    Load_Action load_action = Load_Action::Dont_Care;
    Store_Action store_action = Store_Action::Store;
    float clear_color[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

struct Depth_Attachment {
    _Texture texture;
    Load_Action load_action = Load_Action::Dont_Care;
    Store_Action store_action = Store_Action::Dont_Care;
    float clear_depth = 1.0f;
    u32 used = 0;  // 1 when the pass has a depth attachment
};

inline constexpr u32 MAX_COLOR_ATTACHMENTS = 8;

struct Render_Pass_Desc {
    std::string label;
    Color_Attachment color_attachments[MAX_COLOR_ATTACHMENTS];
    u32 color_attachment_count = 0;  // at most 8
    Depth_Attachment depth_attachment;
    // Tiles whose triangles, constants and sampled textures are those of the
    // previous pass into the same colour attachment (which nothing else wrote
    // since) keep their pixels instead of being drawn again. Only for passes
    // with one colour attachment, no depth, and a fragment stage that reads
    // nothing but its stage input, the pushed constants and textures.
    bool reuse_unchanged_tiles = false;
};

// One upload of cmd_copy_memory_to_textures_batch.
struct Texture_Copy_Region {
    u64 source_offset = 0;
    u32 bytes_per_row = 0;  // 0: tightly packed
    u32 width = 0;
    u32 height = 0;
    u32 depth = 1;  // 0 counts as 1
    _Texture* texture = nullptr;
};

}  // namespace rhi
