#pragma once
// Helpers shared by the device tests: a device fixture and a loop that runs a
// kernel body over the threads of a tile.

#include <gtest/gtest.h>

#include "rhi/command.h"
#include "rhi/rhi_internal.h"
#include "rhi/fence.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/rhi.h"
#include "rhi/shader_cpu.h"

namespace rhi_test {

// Death tests run with the dispatch pool's threads alive: they re-run the test
// binary instead of forking a threaded process.
inline void threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Calls body(x, y, z) for every thread of groups [b, e) inside the grid.
template <class Body>
inline void for_each_thread(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e, Body body) {
    const Lmk_Uint3 s = a->threads_per_threadgroup;
    const Lmk_Uint3 g = a->threads_per_grid;
    for (uint32_t gz = b.z; gz < e.z; ++gz)
        for (uint32_t gy = b.y; gy < e.y; ++gy)
            for (uint32_t gx = b.x; gx < e.x; ++gx)
                for (uint32_t tz = 0; tz < s.z; ++tz)
                    for (uint32_t ty = 0; ty < s.y; ++ty)
                        for (uint32_t tx = 0; tx < s.x; ++tx) {
                            uint32_t x = gx * s.x + tx, y = gy * s.y + ty, z = gz * s.z + tz;
                            if (x < g.x && y < g.y && z < g.z) body(x, y, z);
                        }
}

template <class T>
inline const T* push_constants(const Lmk_Dispatch_Args* a) {
    return (const T*)(uintptr_t)a->buffers[LMK_BINDING_PUSH_CONSTANTS];
}

struct Device_Fixture : ::testing::Test {
    rhi::Device device;
    rhi::Queue queue;
    rhi::Cmd_Pool pool;

    void SetUp() override {
        threadsafe_death_tests();
        ASSERT_TRUE(rhi::_create_device(&device));
        queue = rhi::create_queue(&device);
        ASSERT_NE(queue.queue, nullptr);
        ASSERT_EQ(rhi::create_cmd_pool(&device, &pool), 0u);
    }
    void TearDown() override {
        rhi::destroy_cmd_pool(&pool);
        rhi::_destroy_queue(&queue);
        rhi::_destroy_device(&device);
    }

    rhi::Gpu_Heap make_heap(uint64_t size, rhi::Heap_Kind kind = rhi::Heap_Kind::Upload) {
        rhi::Gpu_Heap heap;
        EXPECT_FALSE(rhi::create_gpu_heap(&device, size, kind, &heap));
        return heap;
    }
    rhi::Compute_Pipeline make_pipeline(Lmk_Kernel_Entry entry) {
        rhi::Compute_Pipeline p;
        EXPECT_EQ(rhi::create_compute_pipeline_from_entry(&device, entry, "test", &p), rhi::Pipeline_Error::None);
        return p;
    }
};

}  // namespace rhi_test
