/*
 * Each test gets a fresh device, queue and command pool, plus seven compute pipelines made from
 * the host entry functions. SetUp creates them in that order and TearDown releases them in
 * reverse, since the later objects are made from the device. The pipelines stay in the fixture's
 * own storage, and set() lends them out in the form the sample recorder takes.
 */
#pragma once
// The device, queue and pool the wavefront tests run on, and the kernels'
// pipelines: compiled into the test (host) or from the kernel text by the
// run-time compiler.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "renderer/wavefront_sample.h"
#include "rhi/acceleration_structure.h"
#include "rhi/shader_cpu.h"
#include "wavefront_kernels_host.h"
#include "wavefront_scene.h"
#include "support/test_sandbox.h"

namespace wf_test {

struct Host_Pipelines {
    rhi::Compute_Pipeline slots[7];
    // These are pointers into this object, so it must outlive the returned set. The positions must
    // agree with the entry list in make_host_pipelines.
    renderer::Wavefront_Pipelines set() const {
        return {&slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5], &slots[6]};
    }
};

inline bool make_host_pipelines(rhi::Device* device, Host_Pipelines* p) {
    const Lmk_Kernel_Entry entries[7] = {lmk_entry__initialize_rays,
                                         lmk_entry__hit_rays,
                                         lmk_entry__shade,
                                         lmk_entry__prepare_shadow_indirect_args,
                                         lmk_entry__hit_shadow_rays,
                                         lmk_entry__prepare_indirect_args,
                                         lmk_entry__resolve_accumulation};
    for (int i = 0; i < 7; ++i) {
        if (rhi::create_compute_pipeline_from_entry(device, entries[i], "wavefront test", &p->slots[i]) !=
            rhi::Pipeline_Error::None)
            return false;
    }
    return true;
}

inline void destroy_host_pipelines(Host_Pipelines* p) {
    for (rhi::Compute_Pipeline& s : p->slots) rhi::destroy_compute_pipeline(&s);
}

// Where tests write the images they render, for a look.
inline std::string output_path(const std::string& name) { return lmk_test::output_file(name); }

struct Wavefront_Fixture : ::testing::Test {
    rhi::Device device;
    rhi::Queue queue;
    rhi::Cmd_Pool pool;
    Host_Pipelines host;

    void SetUp() override {
        // This style runs a death test's child by starting the test binary again, which suits a
        // process that may already have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(rhi::create_device(&device));
        queue = rhi::create_queue(&device);
        ASSERT_NE(queue.queue, nullptr);
        ASSERT_EQ(rhi::create_cmd_pool(&device, &pool), 0u);
        // Kernels reach ray queries through this table, so it must be installed before the first
        // dispatch.
        wavefront_test_install_services(rhi::ray_query_host_services());
        ASSERT_TRUE(make_host_pipelines(&device, &host));
    }
    void TearDown() override {
        destroy_host_pipelines(&host);
        rhi::destroy_cmd_pool(&pool);
        rhi::destroy_queue(&queue);
        rhi::destroy_device(&device);
    }
};

}  // namespace wf_test
