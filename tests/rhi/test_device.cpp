// The device: descriptor slots, the buffer registry, device families and the
// start-up line.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/rhi_internal.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/queue_cpu.h"
#include "rhi/rhi.h"
#include "rhi/shader_compiler.h"
#include "rhi/texture.h"

using namespace rhi;

namespace {

// Each test gets a newly created device, so the exact slot numbers, free-list sizes and registry
// counts expected below do not depend on test order.
struct rhi_device : ::testing::Test {
    Device device;
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A failed assertion here skips the test body, but googletest still runs TearDown, so
        // _destroy_device must accept a device whose creation failed.
        ASSERT_TRUE(_create_device(&device));
    }
    void TearDown() override { _destroy_device(&device); }
};

TEST_F(rhi_device, DescriptorHeapsHaveTheirSizesAndLabels) {
    EXPECT_EQ(device.resource_heap.capacity, 100000u);
    // A slot takes 8 bytes: 100000 * 8 = 800000 here, and 1000 * 8 = 8000 for the samplers.
    EXPECT_EQ(device.resource_heap.buffer->length, 800000u);
    EXPECT_EQ(device.resource_heap.buffer->label, "Default_Resource_Descriptor_Heap");
    EXPECT_EQ(device.sampler_heap.capacity, 1000u);
    EXPECT_EQ(device.sampler_heap.buffer->length, 8000u);
    EXPECT_EQ(device.sampler_heap.buffer->label, "Default_Sampler_Descriptor_Heap");
    EXPECT_EQ(device.resource_free_list.size(), 100000u);
    EXPECT_EQ(device.sampler_free_list.size(), 1000u);
    // Every slot starts at the dead object, so stray indices read zeros.
    EXPECT_EQ(descriptor_slot_read(&device, Descriptor_Heap_Kind::Resources, 0), dead_slot_object());
    EXPECT_EQ(descriptor_slot_read(&device, Descriptor_Heap_Kind::Resources, 99999), dead_slot_object());
    // Index 123456 lies far beyond the 1000 sampler slots, so an out-of-range read must also yield
    // the dead object.
    EXPECT_EQ(descriptor_slot_read(&device, Descriptor_Heap_Kind::Samplers, 123456), dead_slot_object());
    const Lmk_Texture_View* dead = (const Lmk_Texture_View*)dead_slot_object();
    EXPECT_EQ(dead->kind, LMK_OBJECT_KIND_DEAD);
    EXPECT_EQ(dead->width, 0u);  // an empty texture to a reader that ignores the kind
    EXPECT_EQ(dead->data, nullptr);
}

TEST_F(rhi_device, SlotsAreHandedOutInOrderAndReusedMostRecentlyFreedFirst) {
    Texture_Heap heap;
    ASSERT_FALSE(create_texture_heap(&device, 1 << 20, false, &heap));
    Texture_Desc desc;
    desc.width = 4;
    desc.height = 4;
    desc.format = Texture_Format::RGBA8_Unorm;
    desc.usage = TEXTURE_USAGE_SHADER_READ;
    _Texture textures[8];
    for (uint32_t i = 0; i < 8; ++i) {
        // A 4x4 RGBA8 texture holds 64 bytes of texels, so steps of 256 keep the placements apart.
        // The return value 0 means success.
        ASSERT_EQ(create_placed_texture(&device, &heap, i * 256, &desc, &textures[i]), 0u);
        EXPECT_EQ(textures[i].slot, i);
        EXPECT_EQ(descriptor_slot_read(&device, Descriptor_Heap_Kind::Resources, i), textures[i].texture);
    }
    destroy_texture(&textures[5]);
    EXPECT_EQ(textures[5].texture, nullptr);
    EXPECT_EQ(descriptor_slot_read(&device, Descriptor_Heap_Kind::Resources, 5), dead_slot_object());
    // Slot 2 is freed after slot 5, so the next takes must give 2, then 5, then the untouched 8.
    destroy_texture(&textures[2]);
    _Texture again[3];
    // The heap offset and the slot are independent: this texture sits at the old place of
    // textures[5] yet receives slot 2.
    ASSERT_EQ(create_placed_texture(&device, &heap, 5 * 256, &desc, &again[0]), 0u);
    ASSERT_EQ(create_placed_texture(&device, &heap, 2 * 256, &desc, &again[1]), 0u);
    ASSERT_EQ(create_placed_texture(&device, &heap, 8 * 256, &desc, &again[2]), 0u);
    EXPECT_EQ(again[0].slot, 2u);  // freed last, reused first
    EXPECT_EQ(again[1].slot, 5u);
    EXPECT_EQ(again[2].slot, 8u);
    // textures[2] and textures[5] are destroyed a second time here, when their slots already
    // belong to again[1]'s and again[0]'s group, so destroy_texture has to accept an already
    // destroyed texture.
    for (_Texture& t : textures) destroy_texture(&t);
    for (_Texture& t : again) destroy_texture(&t);
    destroy_texture_heap(&heap);
}

TEST_F(rhi_device, AFullResourceHeapRefusesTheTexture) {
    Texture_Heap heap;
    ASSERT_FALSE(create_texture_heap(&device, 4096, false, &heap));
    Texture_Desc desc;
    desc.width = desc.height = 2;
    desc.format = Texture_Format::R8_Unorm;
    std::vector<u32> saved;
    // Swapping with an empty vector drains the free list at once, without creating 100000
    // textures, and keeps the entries for the swap back below.
    saved.swap(device.resource_free_list);  // every slot taken
    _Texture t;
    EXPECT_EQ(create_placed_texture(&device, &heap, 0, &desc, &t), 1u);
    EXPECT_EQ(t.texture, nullptr);
    saved.swap(device.resource_free_list);
    EXPECT_EQ(device.resource_free_list.size(), 100000u);
    destroy_texture_heap(&heap);
}

TEST_F(rhi_device, RegistryFindsEveryHeapAfterSwapRemoval) {
    Gpu_Heap heaps[4];
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(create_gpu_heap(&device, 1000 + i * 100, Heap_Kind::Upload, &heaps[i]));
    ASSERT_EQ(device.buffer_registry.size(), 4u);
    // The buffer pointer is saved before the removal, to recognise the entry after it moves.
    // Removing index 1 from [0, 1, 2, 3] gives [0, 3, 2].
    Cpu_Buffer* last = heaps[3].buffer;
    destroy_gpu_heap(&heaps[1]);
    ASSERT_EQ(device.buffer_registry.size(), 3u);
    EXPECT_EQ(device.buffer_registry[1].buffer, last);  // the last entry moved into the hole
    // Heap 1 is gone, so it is left out. Heap 3 matters most, because its entry changed position.
    for (int i : {0, 2, 3}) {
        Gpu_Range r = gpu_heap_suballocate(heaps[i], 256, 16);
        Registry_Lookup hit = buffer_registry_find(&device, r.address);
        EXPECT_EQ(hit.buffer, heaps[i].buffer);
        EXPECT_EQ(hit.offset, 256u);
        // One past the end is outside.
        Gpu_Range whole = gpu_heap_range(heaps[i]);
        // The check is "not this heap" instead of "nothing found", since another heap may begin
        // right where this one ends.
        EXPECT_NE(buffer_registry_find(&device, whole.address + whole.size).buffer, heaps[i].buffer);
    }
    for (Gpu_Heap& h : heaps) destroy_gpu_heap(&h);
    EXPECT_TRUE(device.buffer_registry.empty());
}

// Slots are taken and given back on several threads at once (a renderer
// released on a helper thread while the interface thread makes textures): no
// slot may be handed to two holders, and every slot comes back.
TEST_F(rhi_device, SlotsTakenAndGivenBackOnTwoThreadsAtOnceAreNeverHandedOutTwice) {
    // held[s] is 1 while a thread owns slot s. The vector is built at full size because atomics
    // cannot be moved by a later growth.
    std::vector<std::atomic<uint8_t>> held(RESOURCE_HEAP_SLOTS);
    std::atomic<uint32_t> twice{0}, refused{0};
    std::atomic<int> ready{0};
    auto churn = [&] {
        // Both threads start together, so that their rounds overlap.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        // Each thread holds at most 8 slots, so at most 16 of the 100000 are out at once and a
        // refusal is never legitimate.
        for (int round = 0; round < 100000; ++round) {
            u32 slots[8];
            for (u32& s : slots) {
                if (!descriptor_slot_take(&device, Descriptor_Heap_Kind::Resources, &s)) {
                    refused.fetch_add(1);
                    // The slot count is one past the last valid index, so it can mark an entry
                    // that got no slot; the return loop skips it.
                    s = RESOURCE_HEAP_SLOTS;
                    continue;
                }
                // exchange returns the previous value, so a 1 means that another holder still has
                // this slot.
                if (held[s].exchange(1) != 0) twice.fetch_add(1);
            }
            for (u32 s : slots) {
                if (s == RESOURCE_HEAP_SLOTS) continue;
                // The mark is cleared before the slot is returned. In the other order, the second
                // thread could take the slot at once, still see 1 and count a false duplicate.
                held[s].store(0);
                descriptor_slot_give_back(&device, Descriptor_Heap_Kind::Resources, s);
            }
        }
    };
    std::thread other(churn);
    // This thread is the second participant. The start barrier waits for two arrivals, so churn
    // must run on both threads concurrently or it spins forever.
    churn();
    other.join();
    EXPECT_EQ(twice.load(), 0u);
    EXPECT_EQ(refused.load(), 0u);
    // Sorting works on a copy, so the device's own list keeps its order. No duplicates plus the
    // full count means that each slot came back exactly once.
    std::vector<u32> free_slots = device.resource_free_list;
    std::sort(free_slots.begin(), free_slots.end());
    EXPECT_EQ(std::unique(free_slots.begin(), free_slots.end()), free_slots.end());
    EXPECT_EQ(free_slots.size(), size_t(RESOURCE_HEAP_SLOTS));
}

TEST(rhi_device_family, FamiliesDecideTheLegacyQueue) {
    Device modern, legacy;
    ASSERT_TRUE(_create_device(&modern, Device_Family::Apple9));
    ASSERT_TRUE(_create_device(&legacy, Device_Family::Legacy));
    EXPECT_TRUE(modern.supports_apple9_family);
    EXPECT_EQ(modern.legacy_queue, nullptr);
    EXPECT_FALSE(legacy.supports_apple9_family);
    EXPECT_NE(legacy.legacy_queue, nullptr);
    _destroy_device(&legacy);
    _destroy_device(&modern);
    // Destruction must also reset the device's pointers to null, which is why both devices are
    // inspected after being destroyed.
    EXPECT_EQ(modern.cpu, nullptr);
    EXPECT_EQ(legacy.legacy_queue, nullptr);
}

// Under `taskset` (or a container CPU set) the pool must fit the CPUs the
// process may use, not the machine: a pool of 7 workers on 2 CPUs thrashes.
TEST(rhi_device_pool, SizedFromTheAffinityMask) {
    cpu_set_t old_mask;
    CPU_ZERO(&old_mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof old_mask, &old_mask), 0);
    const int available = CPU_COUNT(&old_mask);
    for (int want : {1, 2}) {
        if (available < want) continue;
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        // The CPUs are picked from the allowed set, which need not start at 0: with {4, 5, 6}
        // allowed and two wanted, the mask becomes {4, 5}.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
            if (CPU_ISSET(cpu, &old_mask)) CPU_SET(cpu, &pinned), ++taken;
        ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
        Device device;
        const bool created = _create_device(&device);
        // The old mask is restored before the assertion, because a failing ASSERT returns from the
        // test and would leave this thread pinned for later tests.
        sched_setaffinity(0, sizeof old_mask, &old_mask);
        ASSERT_TRUE(created);
        // The pool has one worker fewer than there are CPUs: none for 1 CPU, one for 2.
        EXPECT_EQ(thread_pool_worker_count(device.cpu->pool), (uint32_t)want - 1) << want << " CPUs";
        _destroy_device(&device);
    }
}

TEST_F(rhi_device, StartupLine) {
    logging::Log_Config config;
    config.options = 0x03;  // level and category, no time, no colour
    logging::set_config_for_tests(config);
    testing::internal::CaptureStdout();
    log_device_initialized(&device);
    std::string out = testing::internal::GetCapturedStdout();
    // What the device is: its threads and the instruction set of its kernels.
    EXPECT_EQ(out, "[INFO ] [RHI     ] CPU device initialized successfully (" +
                       std::to_string(device_thread_count(&device)) + " threads, kernels compiled for " +
                       shader_target_instruction_set() + ", ray tracing: Embree)\n");
    // Part of the expected text comes from shader_target_instruction_set(), so the equality alone
    // would accept this word if that function returned it.
    EXPECT_EQ(out.find("Metal"), std::string::npos);
#if defined(__x86_64__)
    EXPECT_TRUE(shader_target_instruction_set().starts_with("x86-64 with ")) << shader_target_instruction_set();
    EXPECT_TRUE(shader_target_instruction_set().ends_with("(-march=native)")) << shader_target_instruction_set();
#endif
}

// googletest runs suites whose names end in DeathTest before the others, and this one uses no
// fixture because it needs a missing device.
TEST(rhi_device_DeathTest, ConstructorsNeedADevice) {
    // The threadsafe style re-executes the test binary for the child process instead of continuing
    // from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Device empty;
    Gpu_Heap heap;
    EXPECT_DEATH(create_gpu_heap(nullptr, 16, Heap_Kind::Upload, &heap), "Device is nil");
    // A default-constructed device is not null but was never created, so it must stop with a
    // different message than the null pointer above.
    EXPECT_DEATH(create_queue(&empty), "Device is invalid");
}

}  // namespace
