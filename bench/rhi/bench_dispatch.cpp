// The cost of the device's dispatch road.
//
// Dispatch_Through_Queue records a 1024 x 1024 dispatch (2^20 threads) of a
// trivial kernel into a command buffer, submits it and waits; Plain_Parallel_Loop
// runs the same kernel function over the same grid directly on the device's
// thread pool, one task per row of thread groups. The first should stay within
// 10% of the second; Queue_Over_Plain measures the ratio with both roads
// interleaved. Empty_Submit_And_Wait and Empty_Submit_Then_Wait_Idle are the
// fixed costs of one round trip through a queue (run in place on an idle queue,
// and handed to the queue's worker thread).

#include <benchmark/benchmark.h>

#include <chrono>

#include "rhi/command.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/shader_cpu.h"

namespace {

constexpr uint32_t SIDE = 1024;

// The machine is shared: the fastest repetition is the most faithful figure.
double _min(const std::vector<double>& v) {
    double m = v.empty() ? 0 : v[0];
    for (double x : v) m = x < m ? x : m;
    return m;
}

struct Constants {
    uint64_t out;
    uint32_t width;
    uint32_t pad;
};

void trivial_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    const Constants* k = (const Constants*)(uintptr_t)a->buffers[LMK_BINDING_PUSH_CONSTANTS];
    uint32_t* out = (uint32_t*)(uintptr_t)k->out;
    const Lmk_Uint3 s = a->threads_per_threadgroup;
    for (uint32_t gy = b.y; gy < e.y; ++gy)
        for (uint32_t gx = b.x; gx < e.x; ++gx)
            for (uint32_t ty = 0; ty < s.y; ++ty)
                for (uint32_t tx = 0; tx < s.x; ++tx) {
                    uint32_t x = gx * s.x + tx, y = gy * s.y + ty;
                    if (x < a->threads_per_grid.x && y < a->threads_per_grid.y) out[y * k->width + x] = x ^ y;
                }
}

struct Setup {
    rhi::Device device;
    rhi::Queue queue;
    rhi::Cmd_Pool pool;
    rhi::Gpu_Heap heap;
    rhi::Compute_Pipeline pipeline;
    Setup() {
        rhi::create_device(&device);
        queue = rhi::create_queue(&device);
        rhi::create_cmd_pool(&device, &pool);
        rhi::create_gpu_heap(&device, SIDE * SIDE * 4, rhi::Heap_Kind::Readback, &heap);
        rhi::create_compute_pipeline_from_entry(&device, trivial_kernel, "trivial", &pipeline);
    }
    ~Setup() {
        rhi::destroy_compute_pipeline(&pipeline);
        rhi::destroy_gpu_heap(&heap);
        rhi::destroy_cmd_pool(&pool);
        rhi::destroy_queue(&queue);
        rhi::destroy_device(&device);
    }
};

void Dispatch_Through_Queue(benchmark::State& state) {
    Setup s;
    Constants k{rhi::gpu_heap_range(s.heap).address, SIDE, 0};
    for (auto _ : state) {
        rhi::cmd_pool_reset(&s.pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&s.pool, &cmd);
        rhi::cmd_begin_compute_pass(&cmd, "Trivial");
        rhi::cmd_set_compute_pipeline(&cmd, s.pipeline);
        rhi::cmd_dispatch_with_constants(&cmd, k, SIDE, SIDE, 1);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&s.queue, &cmd);
    }
    state.SetItemsProcessed(state.iterations() * SIDE * SIDE);
}
BENCHMARK(Dispatch_Through_Queue)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", _min);

struct Loop {
    Lmk_Dispatch_Args args;
};

void _row(void* context, uint32_t row) {
    const Lmk_Dispatch_Args* a = &((const Loop*)context)->args;
    trivial_kernel(a, Lmk_Uint3{0, row, 0}, Lmk_Uint3{a->threadgroups_per_grid.x, row + 1, 1});
}

void Plain_Parallel_Loop(benchmark::State& state) {
    Setup s;
    Constants k{rhi::gpu_heap_range(s.heap).address, SIDE, 0};
    Loop loop{};
    loop.args.buffers[LMK_BINDING_PUSH_CONSTANTS] = (uint64_t)(uintptr_t)&k;
    loop.args.threads_per_grid = {SIDE, SIDE, 1};
    loop.args.threads_per_threadgroup = {8, 8, 1};
    loop.args.threadgroups_per_grid = {SIDE / 8, SIDE / 8, 1};
    for (auto _ : state) rhi::thread_pool_run(s.device.cpu->pool, SIDE / 8, _row, &loop);
    state.SetItemsProcessed(state.iterations() * SIDE * SIDE);
}
BENCHMARK(Plain_Parallel_Loop)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", _min);

// Both roads alternately in every iteration, so that the load of the shared
// machine hits both alike; the counter is the ratio of their total times.
void Queue_Over_Plain(benchmark::State& state) {
    Setup s;
    Constants k{rhi::gpu_heap_range(s.heap).address, SIDE, 0};
    Loop loop{};
    loop.args.buffers[LMK_BINDING_PUSH_CONSTANTS] = (uint64_t)(uintptr_t)&k;
    loop.args.threads_per_grid = {SIDE, SIDE, 1};
    loop.args.threads_per_threadgroup = {8, 8, 1};
    loop.args.threadgroups_per_grid = {SIDE / 8, SIDE / 8, 1};
    using Clock = std::chrono::steady_clock;
    double queue_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        rhi::cmd_pool_reset(&s.pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&s.pool, &cmd);
        rhi::cmd_begin_compute_pass(&cmd, "Trivial");
        rhi::cmd_set_compute_pipeline(&cmd, s.pipeline);
        rhi::cmd_dispatch_with_constants(&cmd, k, SIDE, SIDE, 1);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&s.queue, &cmd);
        auto t1 = Clock::now();
        rhi::thread_pool_run(s.device.cpu->pool, SIDE / 8, _row, &loop);
        auto t2 = Clock::now();
        queue_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["queue_over_plain"] = plain_s > 0 ? queue_s / plain_s : 0;
}
BENCHMARK(Queue_Over_Plain)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", _min);

// One empty command buffer submitted and waited for on an idle queue.
void Empty_Submit_And_Wait(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        rhi::cmd_pool_reset(&s.pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&s.pool, &cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&s.queue, &cmd);
    }
}
BENCHMARK(Empty_Submit_And_Wait)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", _min);

// The same through the queue's worker thread: submit, then wait for the queue
// to go idle (the road of every asynchronous submission).
void Empty_Submit_Then_Wait_Idle(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        rhi::cmd_pool_reset(&s.pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&s.pool, &cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit(&s.queue, &cmd);
        rhi::queue_wait_idle(&s.queue);
    }
}
BENCHMARK(Empty_Submit_Then_Wait_Idle)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", _min);

}  // namespace
