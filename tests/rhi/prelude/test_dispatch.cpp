// Runs dialect kernels through their entry thunks the way the CPU device does:
// a dispatch split into thread-group tiles executed by several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "dialect_kernels.h"

namespace {

Lmk_Dispatch_Args make_args(uint32_t threads_x, uint32_t threads_y, uint32_t group_x, uint32_t group_y) {
    Lmk_Dispatch_Args args;
    std::memset(&args, 0, sizeof(args));
    args.threads_per_grid = {threads_x, threads_y, 1};
    args.threads_per_threadgroup = {group_x, group_y, 1};
    args.threadgroups_per_grid = {(threads_x + group_x - 1) / group_x, (threads_y + group_y - 1) / group_y, 1};
    return args;
}

// Runs every group of a 1-D or 2-D dispatch: `workers` threads claim rows of
// groups through an atomic counter.
void run_dispatch(Lmk_Kernel_Entry entry, const Lmk_Dispatch_Args& args, unsigned workers) {
    std::atomic<uint32_t> next_row{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (;;) {
                uint32_t row = next_row.fetch_add(1);
                if (row >= args.threadgroups_per_grid.y) return;
                // Split the row into two tiles to exercise partial ranges.
                uint32_t half = args.threadgroups_per_grid.x / 2;
                entry(&args, Lmk_Uint3{0, row, 0}, Lmk_Uint3{half, row + 1, 1});
                entry(&args, Lmk_Uint3{half, row, 0}, Lmk_Uint3{args.threadgroups_per_grid.x, row + 1, 1});
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

}  // namespace

TEST(prelude_dispatch, atomics_from_many_threads) {
    const uint32_t count = 200000;  // the grid is larger: the kernel guards itself
    std::vector<uint32_t> queue(count, 0xFFFFFFFFu);
    Queue_Counters counters{};
    counters.min_signed = 1;
    Queue_Params params{count, 0, uint64_t(uintptr_t(queue.data()))};

    // A 1-D grid larger than the problem, in groups of 64 claimed 16 at a time.
    Lmk_Dispatch_Args args = make_args(count + 1000, 1, 64, 1);
    args.buffers[0] = uint64_t(uintptr_t(&counters));
    args.buffers[1] = uint64_t(uintptr_t(&params));

    std::atomic<uint32_t> next_group{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < 8; ++w) {
        pool.emplace_back([&] {
            for (;;) {
                uint32_t g = next_group.fetch_add(16);
                if (g >= args.threadgroups_per_grid.x) return;
                uint32_t end = std::min(g + 16, args.threadgroups_per_grid.x);
                lmk_entry__prelude_test_append(&args, Lmk_Uint3{g, 0, 0}, Lmk_Uint3{end, 1, 1});
            }
        });
    }
    for (std::thread& t : pool) t.join();

    EXPECT_EQ(counters.count, count);
    EXPECT_EQ(counters.max_index, count - 1);
    EXPECT_EQ(counters.min_signed, -int32_t(count - 1));
    EXPECT_EQ(counters.or_bits, 0xFFFFFFFFu);
    EXPECT_EQ(counters.sum, float(count));  // exact: every partial sum is an integer below 2^24
    std::vector<uint32_t> sorted = queue;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(sorted[i], i);  // every thread queued exactly once
}

TEST(prelude_dispatch, thread_positions_and_partial_groups) {
    // 13 x 7 threads in 4 x 4 groups: the last column and row of groups are partial.
    const uint32_t width = 13, height = 7;
    Lmk_Dispatch_Args args = make_args(width, height, 4, 4);
    std::vector<Thread_Record> records(width * height + 16);  // slack would catch overruns
    std::memset(records.data(), 0, records.size() * sizeof(Thread_Record));
    args.buffers[0] = uint64_t(uintptr_t(records.data()));
    run_dispatch(&lmk_entry__prelude_test_positions, args, 4);

    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Thread_Record& r = records[y * width + x];
            ASSERT_EQ(r.visits, 1u) << x << "," << y;
            EXPECT_EQ(r.position[0], x);
            EXPECT_EQ(r.position[1], y);
            EXPECT_EQ(r.group[0], x / 4);
            EXPECT_EQ(r.group[1], y / 4);
            EXPECT_EQ(r.local[0], x % 4);
            EXPECT_EQ(r.local[1], y % 4);
            EXPECT_EQ(r.index_in_group, (y % 4) * 4 + x % 4);
        }
    for (size_t i = width * height; i < records.size(); ++i) EXPECT_EQ(records[i].visits, 0u);
}
