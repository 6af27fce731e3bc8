// Queues: ordering, fences, waits that really wait, destruction with work in
// flight, and the residency sets a queue records.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/cpu.h"

#include "rhi/device_cpu.h"
#include "rhi/rhi_internal.h"
#include "rhi/queue_cpu.h"
#include "rhi/residency_set.h"
#include "rhi/texture.h"
#include "rhi_test_util.h"

using namespace rhi;
using rhi_test::for_each_thread;
using rhi_test::push_constants;

namespace {

using Clock = std::chrono::steady_clock;
using rhi_queue = rhi_test::Device_Fixture;

// Push constants shared by both kernels below. `out` carries a heap's GPU address, which on this
// device is also its host address, so the kernels can cast it to a pointer. The fields fill 16
// bytes without padding.
struct Slow_Constants {
    uint64_t out;
    uint32_t sleep_ms;
    uint32_t value;
};

// One thread sleeps, then writes `value` to out[0].
void slow_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    Slow_Constants k = *push_constants<Slow_Constants>(a);
    for_each_thread(a, b, e, [&](uint32_t, uint32_t, uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(k.sleep_ms));
        // The release store comes after the sleep, so the value appears only once the job has
        // taken its full time. A test that finds it has therefore waited.
        std::atomic_ref<uint32_t>(*(uint32_t*)(uintptr_t)k.out).store(k.value, std::memory_order_release);
    });
}

// Appends `value` to a log: out[0] is the count, out[1..] the values.
void append_kernel(const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
    Slow_Constants k = *push_constants<Slow_Constants>(a);
    for_each_thread(a, b, e, [&](uint32_t, uint32_t, uint32_t) {
        if (k.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(k.sleep_ms));
        uint32_t* log = (uint32_t*)(uintptr_t)k.out;
        // With a count of 2 the value goes to log[3] and the count becomes 3. The increment is not
        // atomic: it relies on one grid thread per dispatch and on dispatches that do not overlap.
        // It also needs the heap to start out zeroed.
        log[1 + log[0]++] = k.value;
    });
}

// Records a complete command buffer with a single one-thread dispatch and ends it, ready to
// submit. The ASSERT returns only from this helper, so after a failure the calling test goes on.
void record_one(Cmd_Pool* pool, _Cmd_Buffer* cmd, const Compute_Pipeline& p, Slow_Constants k) {
    ASSERT_EQ(cmd_buffer_begin(pool, cmd), 0u);
    cmd_begin_compute_pass(cmd, "One");
    cmd_set_compute_pipeline(cmd, p);
    cmd_dispatch_with_constants(cmd, k, 1, 1, 1);
    cmd_end_compute_pass(cmd);
    cmd_buffer_end(cmd);
}

TEST_F(rhi_queue, SubmitAndWaitReallyWaitsForALongJob) {
    Gpu_Heap heap = make_heap(256, Heap_Kind::Readback);
    Compute_Pipeline p = make_pipeline(slow_kernel);
    _Cmd_Buffer cmd;
    record_one(&pool, &cmd, p, Slow_Constants{gpu_heap_range(heap).address, 400, 42});
    // The clock starts before the submission, so the whole 400 ms sleep falls inside the measured
    // span. Returning early would show as a shorter time.
    auto start = Clock::now();
    queue_submit_and_wait(&queue, &cmd);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 400);
    // A plain read is enough here, because the wait has returned and the kernel no longer writes.
    EXPECT_EQ(*(const uint32_t*)gpu_heap_cpu_range(heap).bytes, 42u);
    destroy_compute_pipeline(&p);
    destroy_gpu_heap(&heap);
}

TEST_F(rhi_queue, WorkRunsInSubmissionOrderAndFencesSignalAfterIt) {
    Gpu_Heap heap = make_heap(256, Heap_Kind::Readback);
    Compute_Pipeline p = make_pipeline(append_kernel);
    Fence fence;
    ASSERT_FALSE(create_fence(&device, &fence));
    const uint32_t* log = (const uint32_t*)gpu_heap_cpu_range(heap).bytes;
    _Cmd_Buffer cmds[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // The first is the slowest: a later one must still run after it.
        record_one(&pool, &cmds[i], p, Slow_Constants{gpu_heap_range(heap).address, i == 0 ? 100u : 0u, 10 + i});
        queue_submit(&queue, &cmds[i]);
        // Each signal is queued behind its own command buffer with a rising value, so reaching 4
        // means that all four have run.
        queue_signal_fence(&queue, &fence, i + 1);
    }
    // The first job alone sleeps 100 ms, so a wait of 1 ms for the last value has to time out and
    // return false.
    EXPECT_FALSE(fence_wait(&fence, 4, 1));  // polling with a short time-out gives up
    ASSERT_TRUE(fence_wait(&fence, 4, 10000));
    ASSERT_EQ(log[0], 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(log[1 + i], 10 + i);
    queue_wait_idle(&queue);
    // The count covers the four submissions; the four fence signals queued between them add
    // nothing.
    EXPECT_EQ(queue.queue->executed, 4u);

    // A submit-and-wait behind running work waits for both, in order.
    cmd_pool_reset(&pool);
    // Resetting the pool just above is allowed only because the queue is idle: recorded constants
    // live in the pool's buffer and are read while a kernel runs.
    _Cmd_Buffer slow, next;
    record_one(&pool, &slow, p, Slow_Constants{gpu_heap_range(heap).address, 100, 20});
    record_one(&pool, &next, p, Slow_Constants{gpu_heap_range(heap).address, 0, 21});
    queue_submit(&queue, &slow);
    queue_submit_and_wait(&queue, &next);
    // The log is not cleared between the two parts, so the new entries follow the first four: 20
    // lands in log[5] and 21 in log[6].
    ASSERT_EQ(log[0], 6u);
    EXPECT_EQ(log[5], 20u);
    EXPECT_EQ(log[6], 21u);
    destroy_fence(&fence);
    destroy_compute_pipeline(&p);
    destroy_gpu_heap(&heap);
}

// Work the frames go on beside runs below the thread that draws them: a
// background queue's thread and the pool's workers at a lower priority (on
// Linux a higher nice value), the interface queue's thread at its maker's.
TEST_F(rhi_queue, BackgroundWorkRunsBelowTheInterfacesThread) {
    // getpriority may return -1 as a real priority, so only errno tells an error from a result,
    // and it has to be cleared first.
    errno = 0;
    const int mine = getpriority(PRIO_PROCESS, id_t(gettid()));
    ASSERT_EQ(errno, 0);
    // A higher nice value is a lower priority. If the test itself already runs at a nicer value
    // than BACKGROUND_NICE, a background thread is expected to stay there and not to move up.
    const int below = std::max(mine, common::BACKGROUND_NICE);
    constexpr uint32_t SIDE = 64;
    Gpu_Heap heap = make_heap(SIDE * SIDE * 4, Heap_Kind::Readback);
    // The pad brings the constants to 16 bytes explicitly, so no unnamed padding is copied along
    // with them.
    struct K {
        uint64_t out;
        uint32_t width;
        uint32_t pad;
    };
    // Each thread of the grid notes the priority of the thread it ran on.
    Compute_Pipeline p = make_pipeline([](const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
        const K* k = push_constants<K>(a);
        int32_t* out = (int32_t*)(uintptr_t)k->out;
        for_each_thread(a, b, e, [&](uint32_t x, uint32_t y, uint32_t) {
            // Each grid thread writes only its own cell, so the workers need no locking among
            // themselves.
            out[y * k->width + x] = getpriority(PRIO_PROCESS, id_t(gettid()));
        });
    });
    Queue background = create_queue(&device, Queue_Role::Background);
    ASSERT_NE(background.queue, nullptr);
    const int32_t* out = (const int32_t*)gpu_heap_cpu_range(heap).bytes;
    // A grid of one thread runs on the queue's own thread.
    const auto run = [&](Queue* q, uint32_t side) {
        // Nice values run from -20 to 19, so a cell still at -100 was not reached by the dispatch.
        // The fill also wipes the results of the run before.
        std::fill((int32_t*)out, (int32_t*)out + SIDE * SIDE, -100);
        // Safe to reset on each call, as the previous call ended with its queue idle.
        cmd_pool_reset(&pool);
        _Cmd_Buffer c;
        ASSERT_EQ(cmd_buffer_begin(&pool, &c), 0u);
        cmd_begin_compute_pass(&c, "");
        cmd_set_compute_pipeline(&c, p);
        // The row width stays SIDE even for a grid of one, so cells always map to the same places
        // in the heap.
        cmd_dispatch_with_constants(&c, K{gpu_heap_range(heap).address, SIDE, 0}, side, side, 1);
        cmd_end_compute_pass(&c);
        cmd_buffer_end(&c);
        queue_submit(q, &c);
        queue_wait_idle(q);
    };
    run(&queue, 1);
    EXPECT_EQ(out[0], mine) << "the interface queue's thread";
    run(&background, 1);
    EXPECT_EQ(out[0], below) << "a background queue's thread";
    run(&background, SIDE);
    // All 4096 cells must show the lower priority, so a pool worker that helps a background queue
    // has to run at it too, not just the queue's own thread.
    EXPECT_EQ(std::count(out, out + SIDE * SIDE, below), SIDE * SIDE) << "the threads of a background queue's grid";
    _destroy_queue(&background);
    destroy_compute_pipeline(&p);
    destroy_gpu_heap(&heap);
}

TEST_F(rhi_queue, TwoQueuesDispatchAtTheSameTime) {
    // Two halves of 512 x 512 cells with 4 bytes each, one half for each queue, so the queues do
    // not write to the same memory.
    Gpu_Heap heap = make_heap(2 * 512 * 512 * 4, Heap_Kind::Readback);
    struct K {
        uint64_t out;
        uint32_t width;
        uint32_t pad;
    };
    Compute_Pipeline p = make_pipeline([](const Lmk_Dispatch_Args* a, Lmk_Uint3 b, Lmk_Uint3 e) {
        const K* k = push_constants<K>(a);
        uint32_t* out = (uint32_t*)(uintptr_t)k->out;
        for_each_thread(a, b, e, [&](uint32_t x, uint32_t y, uint32_t) { out[y * k->width + x] += 1; });
    });
    Queue second = create_queue(&device);
    // The second queue's commands come from a pool of their own, so each pool serves one queue and
    // can be reset with it.
    Cmd_Pool second_pool;
    ASSERT_EQ(create_cmd_pool(&device, &second_pool), 0u);
    Fence fence;
    ASSERT_FALSE(create_fence(&device, &fence));
    const uint64_t base = gpu_heap_range(heap).address;
    for (int round = 0; round < 8; ++round) {
        // Both pools can be reset here because the previous round ended only after both queues had
        // finished its work.
        cmd_pool_reset(&pool);
        cmd_pool_reset(&second_pool);
        _Cmd_Buffer a, b;
        ASSERT_EQ(cmd_buffer_begin(&pool, &a), 0u);
        ASSERT_EQ(cmd_buffer_begin(&second_pool, &b), 0u);
        for (_Cmd_Buffer* c : {&a, &b}) {
            cmd_begin_compute_pass(c, "");
            cmd_set_compute_pipeline(c, p);
            // The first buffer writes from the start of the heap, the second from 512 x 512 x 4 =
            // 1048576 bytes further on.
            K k{c == &a ? base : base + 512 * 512 * 4, 512, 0};
            cmd_dispatch_with_constants(c, k, 512, 512, 1);
            // The second dispatch increments the same cells with plain additions. Without the
            // barrier it could overlap the first and lose some of them.
            cmd_barrier(c);
            cmd_dispatch_with_constants(c, k, 512, 512, 1);
            cmd_buffer_end(c);
        }
        queue_submit(&queue, &a);
        queue_submit(&second, &b);
        // One queue is awaited by idling and the other through the fence. The value rises each
        // round, so a signal from an earlier round cannot satisfy this wait.
        queue_signal_fence(&second, &fence, round + 1);
        queue_wait_idle(&queue);
        ASSERT_TRUE(fence_wait(&fence, round + 1, 10000));
    }
    const uint32_t* out = (const uint32_t*)gpu_heap_cpu_range(heap).bytes;
    uint64_t wrong = 0;
    // Eight rounds of two dispatches add up to 16 in each cell. Counting the mismatches gives one
    // result in place of half a million separate checks.
    for (uint32_t i = 0; i < 2 * 512 * 512; ++i) wrong += out[i] != 16u;
    EXPECT_EQ(wrong, 0u);
    destroy_fence(&fence);
    destroy_cmd_pool(&second_pool);
    _destroy_queue(&second);
    destroy_compute_pipeline(&p);
    destroy_gpu_heap(&heap);
}

// Destruction with work in flight frees nothing early: the queue finishes the
// work first, and every object the work uses is kept alive until then. Run
// under AddressSanitizer a premature free is a failure.
TEST(rhi_queue_lifetime, DestroyingAQueueWithWorkInFlight) {
    // No fixture here: the order in which the objects are destroyed is what is being tested, so
    // the test makes and destroys each of them itself.
    Device device;
    ASSERT_TRUE(_create_device(&device));
    Queue queue = create_queue(&device);
    Cmd_Pool pool;
    ASSERT_EQ(create_cmd_pool(&device, &pool), 0u);
    Gpu_Heap heap;
    ASSERT_FALSE(create_gpu_heap(&device, 256, Heap_Kind::Readback, &heap));
    Compute_Pipeline p;
    ASSERT_EQ(create_compute_pipeline_from_entry(&device, slow_kernel, "slow", &p), Pipeline_Error::None);
    Fence fence;
    ASSERT_FALSE(create_fence(&device, &fence));
    const uint64_t out = gpu_heap_range(heap).address;
    _Cmd_Buffer cmds[3];
    for (uint32_t i = 0; i < 3; ++i) {
        // Three jobs of 100 ms write 7, 8 and 9 to the same place, so the final value tells which
        // one ran last.
        record_one(&pool, &cmds[i], p, Slow_Constants{out, 100, 7 + i});
        queue_submit(&queue, &cmds[i]);
        queue_signal_fence(&queue, &fence, i + 1);
    }
    // The owners let go of the pipeline and the fence while the work runs.
    destroy_compute_pipeline(&p);
    destroy_fence(&fence);
    // The clock starts after the submissions, when the first job may already have slept for a
    // while. The limit below is therefore 250 ms and not the full 300.
    auto start = Clock::now();
    _destroy_queue(&queue);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 250);  // all three jobs ran to the end
    EXPECT_EQ(queue.queue, nullptr);
    // 7 + 2 = 9 comes from the third job, so the queue was drained in order and nothing was
    // dropped.
    EXPECT_EQ(*(const uint32_t*)gpu_heap_cpu_range(heap).bytes, 9u);
    destroy_cmd_pool(&pool);
    destroy_gpu_heap(&heap);
    _destroy_device(&device);
}

TEST(rhi_queue_lifetime, DestroyingAPoolWaitsForItsCommandBuffers) {
    Device device;
    ASSERT_TRUE(_create_device(&device));
    Queue queue = create_queue(&device);
    Cmd_Pool pool;
    ASSERT_EQ(create_cmd_pool(&device, &pool), 0u);
    Gpu_Heap heap;
    ASSERT_FALSE(create_gpu_heap(&device, 256, Heap_Kind::Readback, &heap));
    Compute_Pipeline p;
    ASSERT_EQ(create_compute_pipeline_from_entry(&device, slow_kernel, "slow", &p), Pipeline_Error::None);
    _Cmd_Buffer cmd;
    record_one(&pool, &cmd, p, Slow_Constants{gpu_heap_range(heap).address, 200, 5});
    queue_submit(&queue, &cmd);
    // The kernel reads its constants from the pool's transient buffer: the
    // pool must not go before the kernel has finished.
    destroy_cmd_pool(&pool);
    // Nothing has waited on the queue itself, so finding 5 here shows that destroying the pool
    // held on until the kernel was done.
    EXPECT_EQ(*(const uint32_t*)gpu_heap_cpu_range(heap).bytes, 5u);
    destroy_compute_pipeline(&p);
    // The queue goes after the pool here, the reverse of the test before, so both orders are
    // covered.
    _destroy_queue(&queue);
    destroy_gpu_heap(&heap);
    _destroy_device(&device);
}

TEST(rhi_queue_lifetime, TheLegacyQueueRunsHostWorkAtOnce) {
    Device device;
    ASSERT_TRUE(_create_device(&device, Device_Family::Legacy));
    ASSERT_NE(device.legacy_queue, nullptr);
    int value = 0;
    // The lambda captures nothing and so converts to a plain function pointer; its data travels
    // through the void pointer. Passing a local's address is fine because the call returns only
    // after the work has run.
    ASSERT_TRUE(queue_object_run_and_wait(device.legacy_queue, [](void* c) { *(int*)c = 42; }, &value));
    EXPECT_EQ(value, 42);
    // Host work counts as executed in the same way as a submitted command buffer.
    EXPECT_EQ(device.legacy_queue->executed, 1u);
    _destroy_device(&device);
}

// Residency.

struct rhi_residency : rhi_test::Device_Fixture {
    // More than the 32 sets a queue records, so that the tests can go past that limit.
    Residency_Set sets[40];
    // The base fixture has to come first, as the sets are made on its device. TearDown goes the
    // other way round and releases the sets while the device still exists.
    void SetUp() override {
        Device_Fixture::SetUp();
        for (Residency_Set& s : sets) ASSERT_FALSE(create_residency_set(&device, "Test_Set", &s));
    }
    void TearDown() override {
        for (Residency_Set& s : sets) destroy_residency_set(&s);
        Device_Fixture::TearDown();
    }
};

TEST_F(rhi_residency, SetsStartWithBothHeapsAndChangeOnCommit) {
    // The copy refers to the same set through its handle, so changes made with it act on sets[0],
    // and the fixture does the releasing.
    Residency_Set s = sets[0];
    EXPECT_EQ(s.handle->label, "Test_Set");
    EXPECT_TRUE(s.handle->residency_requested);
    EXPECT_EQ(residency_set_allocation_count(s), 0u);  // pending until committed
    Gpu_Heap heap = make_heap(1024);
    Texture_Heap textures;
    ASSERT_FALSE(create_texture_heap(&device, 4096, true, &textures));
    residency_set_add_gpu_heap(s, heap);
    residency_set_add_texture_heap(s, textures);
    residency_set_add_gpu_heap(s, heap);  // twice is once
    residency_set_commit(s);
    // Four entries: the device's resource heap and sampler heap, which a new set starts with, plus
    // the buffer heap and the texture heap added here.
    EXPECT_EQ(residency_set_allocation_count(s), 4u);
    EXPECT_TRUE(residency_set_contains(s, device.resource_heap.buffer));
    EXPECT_TRUE(residency_set_contains(s, device.sampler_heap.buffer));
    EXPECT_TRUE(residency_set_contains(s, heap.buffer));
    EXPECT_TRUE(residency_set_contains(s, textures.heap));
    residency_set_remove_allocation(s, heap.buffer);
    // Removal is pending just like an addition: the heap stays in the set until the next commit.
    EXPECT_TRUE(residency_set_contains(s, heap.buffer));
    residency_set_commit(s);
    EXPECT_FALSE(residency_set_contains(s, heap.buffer));
    EXPECT_DEATH(residency_set_add_gpu_heap(Residency_Set{}, heap), "Residency_Set is invalid");
    EXPECT_DEATH(residency_set_add_gpu_heap(s, Gpu_Heap{}), "Gpu_Heap is invalid");
    EXPECT_DEATH(residency_set_add_texture_heap(s, Texture_Heap{}), "Texture_Heap is invalid");
    EXPECT_DEATH(residency_set_commit(Residency_Set{}), "Residency_Set is invalid");
    destroy_texture_heap(&textures);
    destroy_gpu_heap(&heap);
}

TEST_F(rhi_residency, AddingTwiceRecordsOnceAndRemovingAnUnknownSetDoesNothing) {
    queue_add_residency_set(&queue, sets[0]);
    queue_add_residency_set(&queue, sets[0]);
    // The queue's own record list and the attached sets are counted separately. Both have to stay
    // at 1 after the repeated add.
    EXPECT_EQ(queue.residency->count, 1u);
    EXPECT_EQ(queue_attached_residency_set_count(&queue), 1u);
    queue_remove_residency_set(&queue, sets[1]);
    EXPECT_EQ(queue.residency->count, 1u);
    EXPECT_TRUE(queue_has_attached_residency_set(&queue, sets[0]));
    queue_remove_residency_set(&queue, sets[0]);
    EXPECT_EQ(queue.residency->count, 0u);
    EXPECT_EQ(queue_attached_residency_set_count(&queue), 0u);
}

TEST_F(rhi_residency, RemovingTheFirstOfThreeMovesTheLastIntoItsPlace) {
    for (int i = 0; i < 3; ++i) queue_add_residency_set(&queue, sets[i]);
    queue_remove_residency_set(&queue, sets[0]);
    ASSERT_EQ(queue.residency->count, 2u);
    // The list goes from 0, 1, 2 to 2, 1. Removal fills the gap with the last entry and shifts
    // nothing, so an index into the list is not stable across removals.
    EXPECT_EQ(queue.residency->sets[0].handle, sets[2].handle);
    EXPECT_EQ(queue.residency->sets[1].handle, sets[1].handle);
    EXPECT_EQ(queue.residency->sets[2].handle, nullptr);  // the vacated slot is cleared
    EXPECT_FALSE(queue_has_attached_residency_set(&queue, sets[0]));
}

TEST_F(rhi_residency, TheThirtyThirdSetIsAttachedButNeverRecorded) {
    // Indices 0 to 32 make 33 sets, and sets[32] is the one that finds the list full.
    for (int i = 0; i < 33; ++i) queue_add_residency_set(&queue, sets[i]);
    EXPECT_EQ(queue.residency->count, 32u);
    EXPECT_EQ(queue_attached_residency_set_count(&queue), 33u);
    // Not recorded: it cannot be recognised as a duplicate ...
    queue_add_residency_set(&queue, sets[32]);
    // The repeated add is not caught by the list and reaches the attach step again, but attaching
    // a set that is already attached does not raise the count.
    EXPECT_EQ(queue_attached_residency_set_count(&queue), 33u);
    // ... nor detached.
    queue_remove_residency_set(&queue, sets[32]);
    EXPECT_TRUE(queue_has_attached_residency_set(&queue, sets[32]));
    EXPECT_EQ(queue.residency->count, 32u);
}

TEST_F(rhi_residency, AQueueWithoutAListAttachesAndDetachesDirectly) {
    delete queue.residency;
    // The null pointer is what selects the path without a list, and it keeps the deleted list from
    // being used again.
    queue.residency = nullptr;
    queue_add_residency_set(&queue, sets[0]);
    EXPECT_TRUE(queue_has_attached_residency_set(&queue, sets[0]));
    queue_remove_residency_set(&queue, sets[0]);
    EXPECT_FALSE(queue_has_attached_residency_set(&queue, sets[0]));
    EXPECT_DEATH(queue_add_residency_set(&queue, Residency_Set{}), "Residency_Set is invalid");
    // A default Queue has no queue object behind it, and both adding a set and waiting on it must
    // stop with a message.
    Queue empty;
    EXPECT_DEATH(queue_add_residency_set(&empty, sets[0]), "Queue is invalid");
    EXPECT_DEATH(queue_wait_idle(&empty), "Queue is invalid");
}

}  // namespace
