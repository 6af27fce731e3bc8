// Command pools and buffers: recording, push constants, dispatch (direct and
// indirect), barriers and copies, executed through a queue.

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "rhi/texture.h"
#include "rhi_test_util.h"

using namespace rhi;
using rhi_test::for_each_thread;
using rhi_test::push_constants;

namespace {

using rhi_command = rhi_test::Device_Fixture;

// out[y * width + x] = base + y * width + x
struct Fill_Constants {
    uint64_t out;
    uint32_t width;
    uint32_t base;
    uint32_t height = 1;  // of the grid whose cells count_kernel counts
};

void fill_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Fill_Constants* k = push_constants<Fill_Constants>(a);
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    for_each_thread(a, b, e, [&](uint32_t x, uint32_t y, uint32_t) { out[y * k->width + x] = k->base + y * k->width + x; });
}

// Counts how often each cell (x, y, z) is visited.
void count_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Fill_Constants* k = push_constants<Fill_Constants>(a);
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    for_each_thread(a, b, e, [&](uint32_t x, uint32_t y, uint32_t z) {
        std::atomic_ref<uint32_t>(out[(z * k->height + y) * k->width + x]).fetch_add(1, std::memory_order_relaxed);
    });
}

TEST_F(rhi_command, KernelThroughPoolCommandBufferQueueAndFence) {
    Gpu_Heap heap = make_heap(64 * 64 * 4, Heap_Kind::Readback);
    Compute_Pipeline pipeline = make_pipeline(fill_kernel);
    Fence fence;
    ASSERT_FALSE(create_fence(&device, &fence));
    fence_set_label(&fence, "RenderTarget_Async_Fence");

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "Fill");
    cmd_set_compute_pipeline(&cmd, pipeline);
    Fill_Constants k{gpu_heap_range(heap).address, 50, 7};
    cmd_dispatch_with_constants(&cmd, k, 50, 40, 1);
    cmd_end_compute_pass(&cmd);
    cmd_buffer_end(&cmd);
    // The argument table carries both heaps and the constants.
    EXPECT_EQ(cmd.argument_table->buffers[0], cpu_buffer_address(device.resource_heap.buffer));
    EXPECT_EQ(cmd.argument_table->buffers[2], cpu_buffer_address(device.sampler_heap.buffer));
    EXPECT_EQ(cmd.argument_table->buffers[1], cpu_buffer_address(pool.transient_buffer));

    queue_submit(&queue, &cmd);
    queue_signal_fence(&queue, &fence, 1);
    ASSERT_TRUE(fence_wait(&fence, 1, 10000));
    EXPECT_EQ(fence_signaled_value(&fence), 1u);

    const uint32_t* out = (const uint32_t*)gpu_heap_cpu_range(heap).bytes;
    for (uint32_t i = 0; i < 50 * 40; ++i) ASSERT_EQ(out[i], 7 + i) << i;
    for (uint32_t i = 50 * 40; i < 64 * 64; ++i) ASSERT_EQ(out[i], 0u) << i;

    destroy_fence(&fence);
    destroy_compute_pipeline(&pipeline);
    destroy_gpu_heap(&heap);
}

// Grids are cut into tiles of groups that run along rows and, for the deeper
// grids an indirect dispatch may give, across slices.
TEST_F(rhi_command, EveryThreadOfAGridRunsExactlyOnce) {
    struct Case {
        uint32_t threads[3];
        uint32_t group[3];  // all 0: a direct dispatch (one slice deep, the default group)
    };
    const Case cases[] = {
        {{1, 1, 1}, {}},           {{8, 8, 1}, {}},           {{9, 7, 1}, {}},          {{37, 19, 1}, {}},
        {{1000, 3, 1}, {}},        {{3, 1000, 1}, {}},        {{1024, 1024, 1}, {}},    {{1000, 1, 1}, {64, 1, 1}},
        {{37, 19, 5}, {4, 4, 2}},  {{1, 1, 9}, {1, 1, 1}},    {{200, 3, 40}, {64, 1, 1}}, {{5, 6, 7}, {8, 8, 1}},
    };
    Gpu_Heap heap = make_heap(1024 * 1024 * 4, Heap_Kind::Readback);
    Gpu_Heap args_heap = make_heap(256, Heap_Kind::Upload);
    Compute_Pipeline pipeline = make_pipeline(count_kernel);
    uint32_t* out = (uint32_t*)gpu_heap_cpu_range(heap).bytes;
    for (const Case& c : cases) {
        const uint32_t* t = c.threads;
        std::memset(out, 0, 1024 * 1024 * 4);
        cmd_pool_reset(&pool);
        _Cmd_Buffer cmd;
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        cmd_begin_compute_pass(&cmd, "Count");
        cmd_set_compute_pipeline(&cmd, pipeline);
        const Fill_Constants k{gpu_heap_range(heap).address, t[0], 0, t[1]};
        if (c.group[0] == 0) {
            cmd_dispatch_with_constants(&cmd, k, t[0], t[1], t[2]);
        } else {
            const uint32_t args[6] = {t[0], t[1], t[2], c.group[0], c.group[1], c.group[2]};
            std::memcpy(gpu_heap_cpu_range(args_heap).bytes, args, sizeof(args));
            cmd_push_constants(&cmd, k);
            cmd_dispatch_indirect_range(&cmd, gpu_heap_range(args_heap), 0);
        }
        cmd_buffer_end(&cmd);
        queue_submit_and_wait(&queue, &cmd);
        uint64_t wrong = 0;
        for (uint32_t i = 0; i < 1024 * 1024; ++i) wrong += out[i] != (i < t[0] * t[1] * t[2] ? 1u : 0u);
        EXPECT_EQ(wrong, 0u) << t[0] << "x" << t[1] << "x" << t[2];
    }
    destroy_compute_pipeline(&pipeline);
    destroy_gpu_heap(&args_heap);
    destroy_gpu_heap(&heap);
}

// Push constants.

TEST_F(rhi_command, PushConstantsAreBumpAllocatedInSixteenByteSteps) {
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    const uint64_t base = cpu_buffer_address(pool.transient_buffer);
    struct P64 { uint8_t b[64]; } p64{};
    struct P20 { uint8_t b[20]; } p20{};
    cmd_push_constants(&cmd, p64);
    EXPECT_EQ(cmd.argument_table->buffers[1] - base, 0u);
    cmd_push_constants(&cmd, p64);
    EXPECT_EQ(cmd.argument_table->buffers[1] - base, 64u);
    cmd_pool_reset(&pool);
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_push_constants(&cmd, p20);
    EXPECT_EQ(cmd.argument_table->buffers[1] - base, 0u);
    cmd_push_constants(&cmd, p64);
    EXPECT_EQ(cmd.argument_table->buffers[1] - base, 32u);
    EXPECT_EQ(pool.transient_offset, 96u);
    cmd_buffer_end(&cmd);
}

TEST_F(rhi_command, TransientBufferOverflowKeepsThePreviousConstants) {
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    const uint64_t base = cpu_buffer_address(pool.transient_buffer);
    struct P64 { uint64_t v[8]; } p{};
    // 262,144 pushes of 64 bytes fill the 16 MiB exactly.
    for (uint32_t i = 0; i < 262144; ++i) {
        p.v[0] = i;
        cmd_push_constants(&cmd, p);
    }
    const uint64_t last = base + 16ull * 1024 * 1024 - 64;
    EXPECT_EQ(cmd.argument_table->buffers[1], last);
    EXPECT_EQ(pool.transient_offset, 16ull * 1024 * 1024);
    p.v[0] = 999999999;
    cmd_push_constants(&cmd, p);  // does not fit: nothing written or bound
    EXPECT_EQ(cmd.argument_table->buffers[1], last);
    EXPECT_EQ(*(const uint64_t*)(uintptr_t)last, 262143u);
    EXPECT_EQ(pool.transient_offset, 16ull * 1024 * 1024);

    // A small push after an unaligned tail: offset rounded up, then refused.
    cmd_pool_reset(&pool);
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    pool.transient_offset = 16ull * 1024 * 1024 - 20;
    struct P8 { uint64_t v; } p8{5};
    cmd_push_constants(&cmd, p8);
    EXPECT_EQ(pool.transient_offset, 16ull * 1024 * 1024 - 16 + 8);
    cmd_push_constants(&cmd, p8);  // rounded up to the end: no room
    EXPECT_EQ(pool.transient_offset, 16ull * 1024 * 1024);
    EXPECT_EQ(cmd.argument_table->buffers[1], base + 16ull * 1024 * 1024 - 16);
    cmd_buffer_end(&cmd);
}

// Pool cycles.

TEST_F(rhi_command, ResetMakesNewCommandBuffersAndKeepsArgumentTables) {
    _Cmd_Buffer a, b;
    ASSERT_EQ(cmd_buffer_begin(&pool, &a), 0u);
    ASSERT_EQ(cmd_buffer_begin(&pool, &b), 0u);
    EXPECT_NE(a.argument_table, b.argument_table);
    EXPECT_EQ(a.argument_table->label, "Cmd_Buffer_Default_Argument_Table");
    EXPECT_EQ(pool.next_index, 2u);
    EXPECT_EQ(pool.cmd_buffers.size(), 2u);
    // The pool's transient set is resident for each buffer.
    ASSERT_EQ(a.cmd->residency_sets.size(), 1u);
    EXPECT_EQ(a.cmd->residency_sets[0], pool.transient_residency.handle);
    EXPECT_EQ(pool.transient_residency.handle->label, "Cmd_Pool_Transient_Residency_Set");
    EXPECT_TRUE(residency_set_contains(pool.transient_residency, pool.transient_buffer));
    EXPECT_TRUE(residency_set_contains(pool.transient_residency, device.resource_heap.buffer));
    EXPECT_TRUE(residency_set_contains(pool.transient_residency, device.sampler_heap.buffer));
    EXPECT_EQ(pool.transient_buffer->label, "Cmd_Pool_Transient_Buffer");
    cmd_buffer_end(&a);
    cmd_buffer_end(&b);
    queue_submit(&queue, &a);
    queue_submit_and_wait(&queue, &b);

    Argument_Table* table0 = a.argument_table;
    cmd_pool_reset(&pool);
    EXPECT_EQ(pool.next_index, 0u);
    EXPECT_EQ(pool.transient_offset, 0u);
    EXPECT_TRUE(pool.cmd_buffers.empty());
    _Cmd_Buffer c;
    ASSERT_EQ(cmd_buffer_begin(&pool, &c), 0u);
    EXPECT_EQ(c.argument_table, table0);
    EXPECT_FALSE(c.cmd->ended);  // a fresh list, not the submitted one
    EXPECT_TRUE(c.cmd->commands.empty());
    EXPECT_EQ(pool.argument_tables.size(), 2u);
    cmd_buffer_end(&c);
}

// Barriers.

static uint32_t count_kind(const _Cmd_Buffer& cmd, Command_Kind kind) {
    uint32_t n = 0;
    for (const Command& c : cmd.cmd->commands) n += c.kind == kind;
    return n;
}

TEST_F(rhi_command, BarriersOutsideAPassWaitForTheNextPass) {
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_barrier(&cmd);
    cmd_barrier(&cmd);
    EXPECT_TRUE(cmd.barrier.pending);
    EXPECT_EQ(cmd.barrier.after_stages, 1ull << 27);
    EXPECT_EQ(cmd.barrier.before_stages, 1ull << 27);
    EXPECT_EQ(cmd.barrier.visibility, 1u);
    EXPECT_EQ(count_kind(cmd, Command_Kind::Barrier), 0u);
    cmd_begin_compute_pass(&cmd, "After");
    EXPECT_FALSE(cmd.barrier.pending);
    ASSERT_EQ(count_kind(cmd, Command_Kind::Barrier), 1u);  // two pending barriers issue one
    const Command& issued = cmd.cmd->commands.back();
    EXPECT_TRUE(issued.barrier.queue_stages);
    cmd_barrier(&cmd);  // inside a pass: recorded at once
    EXPECT_EQ(count_kind(cmd, Command_Kind::Barrier), 2u);
    EXPECT_FALSE(cmd.cmd->commands.back().barrier.queue_stages);
    EXPECT_FALSE(cmd.barrier.pending);
    cmd_buffer_end(&cmd);
    EXPECT_EQ(cmd.compute_encoder, nullptr);
}

// Indirect dispatch.

struct Indirect_Constants {
    uint64_t args;   // where the first kernel writes the dispatch size
    uint64_t out;
    uint32_t count;  // threads the second dispatch should run
    uint32_t group;
};

void write_args_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Indirect_Constants* k = push_constants<Indirect_Constants>(a);
    for_each_thread(a, b, e, [&](uint32_t, uint32_t, uint32_t) {
        uint32_t* args = (uint32_t*)(uintptr_t)k->args;
        const uint32_t words[6] = {k->count, 1, 1, k->group, 1, 1};
        std::memcpy(args, words, sizeof(words));
    });
}

void mark_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Indirect_Constants* k = push_constants<Indirect_Constants>(a);
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    EXPECT_EQ(a->threads_per_threadgroup.x, k->group);
    for_each_thread(a, b, e, [&](uint32_t x, uint32_t, uint32_t) { out[x] += 2 * x + 1; });
}

TEST_F(rhi_command, IndirectDispatchReadsTheSizeWrittenEarlierInTheSameBuffer) {
    Gpu_Heap heap = make_heap(1 << 16, Heap_Kind::Gpu_Only);
    Gpu_Heap readback = make_heap(4096 * 4, Heap_Kind::Readback);
    Compute_Pipeline writer = make_pipeline(write_args_kernel);
    Compute_Pipeline marker = make_pipeline(mark_kernel);
    Gpu_Range args_range = gpu_heap_suballocate(heap, 256, 256);
    // The arguments start zeroed: the size exists only once the first kernel ran.
    Indirect_Constants k{args_range.address + 64, gpu_heap_range(readback).address, 1000, 64};

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "Indirect");
    cmd_set_compute_pipeline(&cmd, writer);
    cmd_dispatch_with_constants(&cmd, k, 1, 1, 1);
    cmd_barrier(&cmd);
    cmd_set_compute_pipeline(&cmd, marker);
    cmd_dispatch_indirect_range(&cmd, args_range, 64);
    cmd_end_compute_pass(&cmd);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);

    const uint32_t* out = (const uint32_t*)gpu_heap_cpu_range(readback).bytes;
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], 2 * i + 1) << i;
    for (uint32_t i = 1000; i < 4096; ++i) ASSERT_EQ(out[i], 0u) << i;
    destroy_compute_pipeline(&writer);
    destroy_compute_pipeline(&marker);
    destroy_gpu_heap(&readback);
    destroy_gpu_heap(&heap);
}

TEST_F(rhi_command, IndirectArgumentsOutsideTheRangeAreSkipped) {
    Gpu_Heap heap = make_heap(4096, Heap_Kind::Upload);
    Gpu_Heap readback = make_heap(4096, Heap_Kind::Readback);
    Compute_Pipeline marker = make_pipeline(mark_kernel);
    uint32_t* args = (uint32_t*)gpu_heap_cpu_range(heap).bytes;
    const uint32_t ok_args[6] = {10, 1, 1, 64, 1, 1};
    const uint32_t zero_group[6] = {10, 1, 1, 0, 1, 1};
    std::memcpy(args, ok_args, 24);
    std::memcpy(args + 8, zero_group, 24);
    Indirect_Constants k{0, gpu_heap_range(readback).address, 10, 64};
    Gpu_Range range = gpu_heap_suballocate(heap, 0, 40);

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_set_compute_pipeline(&cmd, marker);
    cmd_push_constants(&cmd, k);
    cmd_dispatch_indirect_range(&cmd, range, 20);  // 24 bytes do not fit in the 20 left
    cmd_dispatch_indirect_range(&cmd, gpu_heap_suballocate(heap, 32, 24), 0);  // group size 0
    cmd_dispatch_indirect_range(&cmd, range, 0);   // runs
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    const uint32_t* out = (const uint32_t*)gpu_heap_cpu_range(readback).bytes;
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], 2 * i + 1) << i;  // exactly once
    EXPECT_EQ(out[10], 0u);
    destroy_compute_pipeline(&marker);
    destroy_gpu_heap(&readback);
    destroy_gpu_heap(&heap);
}

// Paired indirect dispatch: `second` (and `third`) over each group right after
// `first`.

// first: out[x] = 2x + 1, before `second` touched the thread's cell.
void pair_first_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Indirect_Constants* k = push_constants<Indirect_Constants>(a);
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    for_each_thread(a, b, e, [&](uint32_t x, uint32_t, uint32_t) {
        EXPECT_EQ(out[k->count + x], 0u) << x;
        out[x] = 2 * x + 1;
    });
}

// second: reads what `first` wrote for every thread of its group.
void pair_second_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Indirect_Constants* k = push_constants<Indirect_Constants>(a);
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    EXPECT_EQ(a->threads_per_threadgroup.x, k->group);
    EXPECT_EQ(a->threads_per_grid.x, k->count);
    for (uint32_t g = b.x; g < e.x; ++g)
        for (uint32_t t = 0; t < k->group && g * k->group + t < k->count; ++t)
            EXPECT_EQ(out[g * k->group + t], 2 * (g * k->group + t) + 1) << g;
    for_each_thread(a, b, e, [&](uint32_t x, uint32_t, uint32_t) { out[k->count + x] += out[x] + 1; });
}

// third: reads what `second` wrote for every thread of its group.
void pair_third_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Indirect_Constants* k = push_constants<Indirect_Constants>(a);
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    for (uint32_t g = b.x; g < e.x; ++g)
        for (uint32_t t = 0; t < k->group && g * k->group + t < k->count; ++t)
            EXPECT_EQ(out[k->count + g * k->group + t], 2 * (g * k->group + t) + 2) << g;
    for_each_thread(a, b, e, [&](uint32_t x, uint32_t, uint32_t) { out[2 * k->count + x] = out[k->count + x] + 1; });
}

TEST_F(rhi_command, PairedIndirectDispatchRunsTheSecondKernelOverEachGroupAfterTheFirst) {
    Gpu_Heap heap = make_heap(4096, Heap_Kind::Upload);
    Gpu_Heap readback = make_heap(4 * 4096, Heap_Kind::Readback);
    Compute_Pipeline first = make_pipeline(pair_first_kernel);
    Compute_Pipeline second = make_pipeline(pair_second_kernel);
    Compute_Pipeline marker = make_pipeline(mark_kernel);
    const uint32_t count = 1000;  // the last group is partial
    const uint32_t words[6] = {count, 1, 1, 64, 1, 1};
    std::memcpy(gpu_heap_cpu_range(heap).bytes, words, 24);
    Indirect_Constants k{0, gpu_heap_range(readback).address, count, 64};

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_set_compute_pipeline(&cmd, marker);
    cmd_push_constants(&cmd, k);
    cmd_dispatch_indirect_range_paired(&cmd, first, second, gpu_heap_suballocate(heap, 0, 20), 0);  // too short
    cmd_dispatch_indirect_range_paired(&cmd, first, second, gpu_heap_suballocate(heap, 0, 24), 0);
    EXPECT_EQ(cmd.compute_encoder->pipeline, marker.state);  // the encoder's pipeline is untouched
    cmd_buffer_end(&cmd);
    destroy_compute_pipeline(&first);  // the recorded command holds its own references
    destroy_compute_pipeline(&second);
    queue_submit_and_wait(&queue, &cmd);

    const uint32_t* out = (const uint32_t*)gpu_heap_cpu_range(readback).bytes;
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], 2 * i + 1) << i;
        ASSERT_EQ(out[count + i], 2 * i + 2) << i;  // once: the short range ran nothing
    }
    EXPECT_EQ(out[2 * count], 0u);

    // With a third kernel: each group of it after the same group of `second`.
    Gpu_Heap readback3 = make_heap(4 * 4096, Heap_Kind::Readback);
    first = make_pipeline(pair_first_kernel);
    second = make_pipeline(pair_second_kernel);
    Compute_Pipeline third = make_pipeline(pair_third_kernel);
    k.out = gpu_heap_range(readback3).address;
    cmd_pool_reset(&pool);
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_push_constants(&cmd, k);
    cmd_dispatch_indirect_range_paired(&cmd, first, second, gpu_heap_suballocate(heap, 0, 24), 0, &third);
    cmd_buffer_end(&cmd);
    destroy_compute_pipeline(&third);
    queue_submit_and_wait(&queue, &cmd);
    const uint32_t* out3 = (const uint32_t*)gpu_heap_cpu_range(readback3).bytes;
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(out3[count + i], 2 * i + 2) << i;
        ASSERT_EQ(out3[2 * count + i], 2 * i + 3) << i;
    }
    EXPECT_EQ(out3[3 * count], 0u);
    destroy_compute_pipeline(&first);
    destroy_compute_pipeline(&second);
    destroy_gpu_heap(&readback3);
    destroy_compute_pipeline(&marker);
    destroy_gpu_heap(&readback);
    destroy_gpu_heap(&heap);
}

// Copies.

struct Copy_Fixture : rhi_test::Device_Fixture {
    Texture_Heap texture_heap;
    void SetUp() override {
        Device_Fixture::SetUp();
        ASSERT_FALSE(create_texture_heap(&device, 1 << 20, false, &texture_heap));
    }
    void TearDown() override {
        destroy_texture_heap(&texture_heap);
        Device_Fixture::TearDown();
    }
    _Texture make_texture(uint32_t w, uint32_t h, Texture_Format f, uint64_t offset = 0) {
        Texture_Desc d;
        d.width = w;
        d.height = h;
        d.format = f;
        d.usage = TEXTURE_USAGE_SHADER_READ;
        _Texture t;
        EXPECT_EQ(create_placed_texture(&device, &texture_heap, offset, &d, &t), 0u);
        return t;
    }
};
using rhi_copy = Copy_Fixture;

TEST_F(rhi_copy, TextureReadBackWritesTightRows) {
    // 3 x 2 RGBA32_Float: rows of 48 bytes, 96 in all.
    _Texture t = make_texture(3, 2, Texture_Format::RGBA32_Float);
    float pixels[2][3][4];
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) pixels[y][x][c] = float(y * 100 + x * 10 + c);
    texture_write_data(&t, pixels, 48, 0, 0);
    Gpu_Heap heap = make_heap(256, Heap_Kind::Readback);
    std::memset(gpu_heap_cpu_range(heap).bytes, 0xAB, 256);

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_copy_texture_to_memory(&cmd, t, heap);
    EXPECT_EQ(cmd.compute_encoder, nullptr);  // its own pass, already ended
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    const uint8_t* bytes = gpu_heap_cpu_range(heap).bytes;
    EXPECT_EQ(std::memcmp(bytes, pixels, 96), 0);
    EXPECT_EQ(bytes[96], 0xAB);
    destroy_gpu_heap(&heap);
    destroy_texture(&t);
}

TEST_F(rhi_copy, UploadsHonourRowPitchAndOffsets) {
    // A 5 x 3 RGBA8 texture from rows 32 bytes apart at offset 512, and a
    // 3 x 2 R16_Float texture tightly packed (2 bytes per pixel).
    _Texture rgba = make_texture(5, 3, Texture_Format::RGBA8_Unorm, 0);
    _Texture half = make_texture(3, 2, Texture_Format::R16_Float, 256);
    Gpu_Heap staging = make_heap(4096, Heap_Kind::Upload);
    uint8_t* src = gpu_heap_cpu_range(staging).bytes;
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 32; ++i) src[512 + y * 32 + i] = uint8_t(i < 20 ? y * 20 + i + 1 : 0xEE);
    const uint16_t halves[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(src + 1024, halves, sizeof(halves));

    const Texture_Copy_Region regions[] = {
        {512, 32, 5, 3, 1, &rgba},
        {1024, 0, 3, 2, 0, &half},
        {0, 0, 0, 3, 1, &rgba},      // zero width: skipped
        {0, 0, 5, 3, 1, nullptr},    // no texture: skipped
        {4040, 0, 5, 3, 1, &rgba},   // 60 bytes from 4040 reach past the heap: skipped
    };
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_barrier(&cmd);
    cmd_copy_memory_to_textures_batch(&cmd, staging, regions);
    EXPECT_EQ(cmd.compute_encoder, nullptr);
    EXPECT_EQ(count_kind(cmd, Command_Kind::Copy), 2u);
    EXPECT_EQ(count_kind(cmd, Command_Kind::Barrier), 1u);  // the pass it opened issued the pending barrier
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);

    const uint8_t* px = rgba.texture->view.data;
    EXPECT_EQ(rgba.texture->view.row_pitch, 20u);
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 20; ++i) ASSERT_EQ(px[y * 20 + i], y * 20 + i + 1) << y << "," << i;
    EXPECT_EQ(std::memcmp(half.texture->view.data, halves, sizeof(halves)), 0);

    // And back out through the read-back copy: R16_Float rows are 6 bytes.
    Gpu_Heap readback = make_heap(64, Heap_Kind::Readback);
    cmd_pool_reset(&pool);
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_copy_texture_to_memory(&cmd, half, readback);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    EXPECT_EQ(std::memcmp(gpu_heap_cpu_range(readback).bytes, halves, sizeof(halves)), 0);

    destroy_gpu_heap(&readback);
    destroy_gpu_heap(&staging);
    destroy_texture(&half);
    destroy_texture(&rgba);
}

TEST_F(rhi_copy, DepthStencilReadBackCopiesTheDepth) {
    Texture_Desc d;
    d.width = 2;
    d.height = 1;
    d.format = Texture_Format::Depth24_Stencil8;
    d.usage = TEXTURE_USAGE_RENDER_TARGET_REQUEST;
    _Texture t;
    ASSERT_EQ(create_placed_texture(&device, &texture_heap, 0, &d, &t), 0u);
    EXPECT_EQ(t.texture->bytes_per_pixel, 8u);  // 32-bit float depth plus stencil
    const float depth_stencil[4] = {0.25f, 1e30f, 0.75f, 1e30f};
    texture_write_data(&t, depth_stencil, 16, 0, 0);
    Gpu_Heap heap = make_heap(64, Heap_Kind::Readback);
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_copy_texture_to_memory(&cmd, t, heap);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);
    const float* out = (const float*)gpu_heap_cpu_range(heap).bytes;
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.75f);
    EXPECT_EQ(out[2], 0.0f);
    destroy_gpu_heap(&heap);
    destroy_texture(&t);
}

TEST_F(rhi_copy, ReadBackIntoATooSmallHeapIsSkipped) {
    _Texture t = make_texture(4, 4, Texture_Format::RGBA8_Unorm);
    Gpu_Heap heap = make_heap(63, Heap_Kind::Readback);  // needs 64
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_copy_texture_to_memory(&cmd, t, heap);
    EXPECT_EQ(count_kind(cmd, Command_Kind::Copy), 0u);
    cmd_buffer_end(&cmd);
    destroy_gpu_heap(&heap);
    destroy_texture(&t);
}

// Host calls run in their place and are released once, executed or not.

struct Host_Log {
    std::atomic<int> calls{0};
    std::atomic<int> releases{0};
    uint32_t seen = 0;        // out[0] when the call ran
    const uint32_t* out = nullptr;
};

TEST_F(rhi_command, HostCallsRunInOrderAndAreReleasedOnce) {
    Gpu_Heap heap = make_heap(64 * 64 * 4, Heap_Kind::Readback);
    Compute_Pipeline pipeline = make_pipeline(fill_kernel);
    Host_Log log;
    log.out = (const uint32_t*)gpu_heap_cpu_range(heap).bytes;
    auto call = [](void* c) {
        Host_Log* l = (Host_Log*)c;
        l->seen = l->out[0];
        l->calls++;
    };
    auto release = [](void* c) { ((Host_Log*)c)->releases++; };

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_set_compute_pipeline(&cmd, pipeline);
    cmd_dispatch_with_constants(&cmd, Fill_Constants{gpu_heap_range(heap).address, 8, 77}, 8, 8, 1);
    cmd_record_host_call(&cmd, call, &log, release);  // sees the dispatch's result
    cmd_buffer_end(&cmd);
    _Cmd_Buffer unused;
    ASSERT_EQ(cmd_buffer_begin(&pool, &unused), 0u);
    cmd_record_host_call(&unused, call, &log, release);
    cmd_buffer_end(&unused);
    queue_submit_and_wait(&queue, &cmd);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.seen, 77u);
    cmd_pool_reset(&pool);  // frees both buffers
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.releases, 2);
    destroy_compute_pipeline(&pipeline);
    destroy_gpu_heap(&heap);
}

// Writes a byte to every page of [bytes, bytes + length) and returns the page
// faults the process took meanwhile (not instrumented: a sanitizer's own
// shadow pages would count too).
__attribute__((no_sanitize("address", "thread", "memory"))) long faults_writing_pages(uint8_t* bytes,
                                                                                    uint64_t length) {
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    for (uint64_t i = 0; i < length; i += 4096) reinterpret_cast<volatile uint8_t*>(bytes)[i] = 0;
    getrusage(RUSAGE_SELF, &after);
    return after.ru_minflt - before.ru_minflt;
}

// Work that writes a fresh heap whole (a render target's first sample) would
// take its pages one fault at a time; a populate command ahead of it has the
// queue take them first. What the heaps hold stays.
TEST_F(rhi_command, PopulatedHeapsAreWrittenWithoutPageFaultsAndKeepTheirContents) {
    const uint64_t heap_bytes = 48ull << 20, texture_bytes = 8ull << 20;
    Gpu_Heap heap = make_heap(heap_bytes, Heap_Kind::Gpu_Only);
    Texture_Heap textures;
    ASSERT_FALSE(create_texture_heap(&device, texture_bytes, true, &textures));
    uint8_t* bytes = reinterpret_cast<uint8_t*>(gpu_heap_range(heap).address);
    bytes[12345] = 7;
    textures.heap->contents[texture_bytes - 1] = 9;

    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_populate_heaps(&cmd, heap, textures);
    cmd_end_compute_pass(&cmd);
    cmd_buffer_end(&cmd);
    queue_submit_and_wait(&queue, &cmd);

    const long pages = long((heap_bytes + texture_bytes) / 4096);
    const long faults = faults_writing_pages(bytes, heap_bytes) +
                        faults_writing_pages(textures.heap->contents, texture_bytes);
    EXPECT_LT(faults, pages / 100) << faults << " page faults writing " << pages << " pages";
    EXPECT_EQ(bytes[12345], 7);
    EXPECT_EQ(bytes[heap_bytes - 1], 0);
    EXPECT_EQ(textures.heap->contents[texture_bytes - 1], 9);
    cmd_pool_reset(&pool);
    destroy_texture_heap(&textures);
    destroy_gpu_heap(&heap);
}

// The pages of [bytes, bytes + length) that are in memory.
size_t resident_pages(const uint8_t* bytes, uint64_t length) {
    std::vector<unsigned char> in((length + 4095) / 4096);
    if (mincore(const_cast<uint8_t*>(bytes), length, in.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char page : in) n += page & 1;
    return n;
}

// Taking a large heap's memory holds nothing that other threads need to map
// memory: a thread that maps and unmaps a page while it goes on (as the main
// thread's allocator does, drawing the window) is not held until the whole
// heap is in. Only an early or late moment of the map is inconclusive (the
// populate was not under way, or ended while the map ran), so a few heaps
// are tried; every one of them is held when the populate holds the process's
// address-space lock.
TEST_F(rhi_command, PopulatingAHeapLeavesOtherThreadsFreeToMapMemory) {
    const uint64_t heap_bytes = 256ull << 20;
    const size_t pages = size_t(heap_bytes / 4096);
    std::string tried;
    bool mapped_meanwhile = false;
    for (int attempt = 0; attempt < 4 && !mapped_meanwhile; ++attempt) {
        Gpu_Heap heap = make_heap(heap_bytes, Heap_Kind::Gpu_Only);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(gpu_heap_range(heap).address);
        Fence fence;
        ASSERT_FALSE(create_fence(&device, &fence));
        _Cmd_Buffer cmd;
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        cmd_begin_compute_pass(&cmd, "");
        cmd_populate_heaps(&cmd, heap, Texture_Heap{});
        cmd_end_compute_pass(&cmd);
        cmd_buffer_end(&cmd);
        queue_submit(&queue, &cmd);
        queue_signal_fence(&queue, &fence, 1);
        // Under way: a sixteenth of the heap is in.
        while (resident_pages(bytes, heap_bytes) < pages / 16 && fence_signaled_value(&fence) < 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const size_t before = resident_pages(bytes, heap_bytes);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        munmap(page, 4096);
        const size_t after = resident_pages(bytes, heap_bytes);
        mapped_meanwhile = after < pages - pages / 16;
        tried += " " + std::to_string(before) + " -> " + std::to_string(after) + ";";
        ASSERT_TRUE(fence_wait(&fence, 1, 120000));
        EXPECT_EQ(resident_pages(bytes, heap_bytes), pages);
        cmd_pool_reset(&pool);
        destroy_fence(&fence);
        destroy_gpu_heap(&heap);
    }
    EXPECT_TRUE(mapped_meanwhile) << "pages of " << pages << " in before and after the map:" << tried;
}

// A stop fence the CPU signals while work runs (here: the first group of
// the first dispatch signals it). Dispatches recorded under it are skipped
// once it holds its value; a dispatch stoppable within also skips its tiles
// not yet begun, one that is not runs to its end; dispatches recorded after
// the fence was cleared, and dispatches waiting for a later value, run.
Fence* g_stop = nullptr;
uint64_t g_stop_value = 0;

void count_and_stop_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    if (b.x == 0 && b.y == 0) fence_signal(g_stop, g_stop_value);
    count_kernel(a, b, e);
}

TEST_F(rhi_command, StopFenceSkipsWorkNotBegun) {
    struct Case {
        const char* what;
        bool within;
        uint64_t recorded_value;  // the value the dispatches stop at
        bool first_partial;       // the running dispatch stops between tiles
        bool second_skipped;
    } cases[] = {
        {"within the dispatch", true, 3, true, true},
        {"between dispatches only", false, 3, false, true},
        {"a later value", true, 4, false, false},
    };
    constexpr uint32_t W = 1024, H = 256;
    Gpu_Heap heap = make_heap(3 * W * H * 4, Heap_Kind::Readback);
    Compute_Pipeline first = make_pipeline(count_and_stop_kernel);
    Compute_Pipeline count = make_pipeline(count_kernel);
    uint32_t* out = (uint32_t*)gpu_heap_cpu_range(heap).bytes;
    const uint64_t base = gpu_heap_range(heap).address;
    for (const Case& c : cases) {
        Fence stop, done;
        ASSERT_FALSE(create_fence(&device, &stop));
        ASSERT_FALSE(create_fence(&device, &done));
        Fence kernel_view = stop;  // what the kernel signals through (the same event)
        g_stop = &kernel_view;
        g_stop_value = 3;
        std::memset(out, 0, 3 * W * H * 4);
        cmd_pool_reset(&pool);
        _Cmd_Buffer cmd;
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        cmd_begin_compute_pass(&cmd, "Stoppable");
        cmd_set_stop_fence(&cmd, stop, c.recorded_value, c.within);
        cmd_set_compute_pipeline(&cmd, first);
        cmd_dispatch_with_constants(&cmd, Fill_Constants{base, W, 0, H}, W, H, 1);
        cmd_set_compute_pipeline(&cmd, count);
        cmd_dispatch_with_constants(&cmd, Fill_Constants{base + W * H * 4, W, 0, H}, W, H, 1);
        cmd_clear_stop_fence(&cmd);
        cmd_dispatch_with_constants(&cmd, Fill_Constants{base + 2 * W * H * 4, W, 0, H}, W, H, 1);
        cmd_end_compute_pass(&cmd);
        cmd_buffer_end(&cmd);
        destroy_fence(&stop);  // the command buffer keeps its own reference
        queue_submit(&queue, &cmd);
        queue_signal_fence(&queue, &done, 1);
        ASSERT_TRUE(fence_wait(&done, 1, 60000)) << c.what;
        uint64_t ran[3] = {};
        for (int d = 0; d < 3; ++d)
            for (uint32_t i = 0; i < W * H; ++i) ran[d] += out[size_t(d) * W * H + i];
        if (c.first_partial) {
            EXPECT_GT(ran[0], 0u) << c.what;
            EXPECT_LT(ran[0], uint64_t(W) * H) << c.what;
        } else {
            EXPECT_EQ(ran[0], uint64_t(W) * H) << c.what;
        }
        EXPECT_EQ(ran[1], c.second_skipped ? 0u : uint64_t(W) * H) << c.what;
        EXPECT_EQ(ran[2], uint64_t(W) * H) << c.what;
        destroy_fence(&done);
    }
    g_stop = nullptr;
    destroy_compute_pipeline(&count);
    destroy_compute_pipeline(&first);
    destroy_gpu_heap(&heap);
}

// Benchmarks and tests change the thread count while a queue still runs the
// work an earlier case submitted: the work goes on, whole, and the device ends
// with the count asked last.
TEST_F(rhi_command, TheThreadCountChangesWhileDispatchesRun) {
    constexpr uint32_t W = 512, H = 256, ROUNDS = 60;
    Gpu_Heap heap = make_heap(W * H * 4, Heap_Kind::Readback);
    Compute_Pipeline pipeline = make_pipeline(count_kernel);
    uint32_t* out = (uint32_t*)gpu_heap_cpu_range(heap).bytes;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> changes{0};
    std::thread changer([&] {
        const uint32_t counts[] = {8, 1, 5, 2, 16, 3};
        for (uint32_t i = 0; !done.load(); ++i) {
            EXPECT_TRUE(device_set_thread_count(&device, counts[i % 6]));
            changes.fetch_add(1);
        }
    });
    uint64_t wrong = 0;
    for (uint32_t round = 0; round < ROUNDS || changes.load() < 20; ++round) {
        std::memset(out, 0, W * H * 4);
        cmd_pool_reset(&pool);
        _Cmd_Buffer cmd;
        ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
        cmd_begin_compute_pass(&cmd, "Count");
        cmd_set_compute_pipeline(&cmd, pipeline);
        for (int d = 0; d < 4; ++d) cmd_dispatch_with_constants(&cmd, Fill_Constants{gpu_heap_range(heap).address, W, 0, H}, W, H, 1);
        cmd_end_compute_pass(&cmd);
        cmd_buffer_end(&cmd);
        queue_submit_and_wait(&queue, &cmd);
        for (uint32_t i = 0; i < W * H; ++i) wrong += out[i] != 4u;
    }
    done = true;
    changer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(device_set_thread_count(&device, 3));
    EXPECT_EQ(device_thread_count(&device), 3u);
    destroy_compute_pipeline(&pipeline);
    destroy_gpu_heap(&heap);
}

// Counts its cells, and runs out of memory on the groups that hold the row
// `g_out_of_memory_row`.
std::atomic<int64_t> g_out_of_memory_row{-1};
void count_or_run_out_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const int64_t row = g_out_of_memory_row.load();
    const int64_t group = row / std::max<int64_t>(1, a->threads_per_threadgroup.y);
    if (row >= 0 && int64_t(b.y) <= group && group < int64_t(e.y)) throw std::bad_alloc();
    count_kernel(a, b, e);
}

// A dispatch whose task runs out of memory (on a worker or on the queue's own
// thread) stops its command buffer there instead of ending the process: the
// dispatches after it are skipped, the queue counts the buffer, and the next
// buffer runs whole, whether it was committed or run in place. The buffer's
// own watch says so (and no other buffer's does); a buffer waited for counts
// in the waiting thread's account, one committed and left running does not.
TEST_F(rhi_command, ADispatchThatRunsOutOfMemoryStopsItsCommandBufferAlone) {
    constexpr uint32_t W = 256, H = 256;
    ASSERT_TRUE(device_set_thread_count(&device, 6));
    Gpu_Heap heap = make_heap(2 * W * H * 4, Heap_Kind::Readback);
    Compute_Pipeline pipeline = make_pipeline(count_or_run_out_kernel);
    uint32_t* out = (uint32_t*)gpu_heap_cpu_range(heap).bytes;
    const uint64_t base = gpu_heap_range(heap).address;
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "run in place" : "committed");
        for (const int64_t row : {int64_t(H / 2), int64_t(-1)}) {
            g_out_of_memory_row = row;
            std::memset(out, 0, 2 * W * H * 4);
            const uint64_t failures = queue_memory_failures(&queue);
            const common::Load_Scope account;
            const Memory_Watch watch = std::make_shared<std::atomic<bool>>(false);
            cmd_pool_reset(&pool);
            _Cmd_Buffer cmd;
            ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
            cmd_buffer_watch_memory(&cmd, watch);
            cmd_begin_compute_pass(&cmd, "Count");
            cmd_set_compute_pipeline(&cmd, pipeline);
            cmd_dispatch_with_constants(&cmd, Fill_Constants{base, W, 0, H}, W, H, 1);
            cmd_dispatch_with_constants(&cmd, Fill_Constants{base + W * H * 4, W, 0, H}, W, H, 1);
            cmd_end_compute_pass(&cmd);
            cmd_buffer_end(&cmd);
            if (in_place) {
                queue_submit_and_wait(&queue, &cmd);
            } else {
                Fence done;
                ASSERT_FALSE(create_fence(&device, &done));
                queue_submit(&queue, &cmd);
                queue_signal_fence(&queue, &done, 1);
                ASSERT_TRUE(fence_wait(&done, 1, 60000));
                destroy_fence(&done);
            }
            uint64_t ran[2] = {};
            for (int d = 0; d < 2; ++d)
                for (uint32_t i = 0; i < W * H; ++i) ran[d] += out[size_t(d) * W * H + i];
            EXPECT_EQ(watch->load(), row >= 0);
            EXPECT_EQ(account.ran_out(), in_place && row >= 0);
            if (row >= 0) {
                EXPECT_EQ(queue_memory_failures(&queue), failures + 1);
                EXPECT_LT(ran[0], uint64_t(W) * H);
                EXPECT_EQ(ran[1], 0u);
            } else {
                EXPECT_EQ(queue_memory_failures(&queue), failures);
                EXPECT_EQ(ran[0], uint64_t(W) * H);
                EXPECT_EQ(ran[1], uint64_t(W) * H);
            }
        }
    }
    g_out_of_memory_row = -1;
    destroy_compute_pipeline(&pipeline);
    destroy_gpu_heap(&heap);
}

// Preconditions.

TEST_F(rhi_command, DeathOnBrokenPreconditions) {
    Compute_Pipeline pipeline = make_pipeline(fill_kernel);
    _Cmd_Buffer cmd;
    ASSERT_EQ(cmd_buffer_begin(&pool, &cmd), 0u);
    cmd_begin_compute_pass(&cmd, "");
    cmd_set_compute_pipeline(&cmd, pipeline);
    Fill_Constants k{};
    EXPECT_DEATH(cmd_dispatch_with_constants(&cmd, k, 0, 1, 1), "Threads_x > 0 is required");
    EXPECT_DEATH(cmd_dispatch_no_constants(&cmd, 1, 0, 1), "Threads_y > 0 is required");
    EXPECT_DEATH(cmd_dispatch_indirect_range(&cmd, Gpu_Range{0, 64}, 0), "Indirect args buffer address is zero");
    EXPECT_DEATH(cmd_dispatch_indirect_range(&cmd, Gpu_Range{4096, 64}, 64), "args_offset exceeds range size");
    EXPECT_DEATH(cmd_dispatch_indirect_range_paired(&cmd, pipeline, Compute_Pipeline{}, Gpu_Range{4096, 64}, 0),
                 "Pipeline is invalid");
    EXPECT_DEATH(cmd_set_compute_pipeline(&cmd, Compute_Pipeline{}), "Pipeline is invalid");
    _Cmd_Buffer empty;
    EXPECT_DEATH(cmd_barrier(&empty), "Cmd is invalid");
    Cmd_Pool no_pool;
    EXPECT_DEATH(cmd_buffer_begin(&no_pool, &empty), "Pool is invalid");
    cmd_buffer_end(&cmd);
    destroy_compute_pipeline(&pipeline);
}

}  // namespace
