#pragma once
// The wavefront kernels from a kernel text compiled by the run-time compiler,
// as the program builds them: the seven pipelines, `shade` linked with one
// material function, and a callable table naming that function, and the
// device they run on. Shared by the tests and benchmarks that run the
// compiled kernels.

#include <span>
#include <string>

#include "renderer/wavefront_sample.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

namespace wf_test {

// A device with its queue, command pool and run-time compiler, whose kernels
// trace rays through the device's own ray queries.
struct Kernel_Host {
    rhi::Device device;
    rhi::Queue queue;
    rhi::Cmd_Pool pool;
    Kernel_Host() {
        rhi::create_device(&device);
        queue = rhi::create_queue(&device);
        rhi::create_cmd_pool(&device, &pool);
        rhi::shader_compiler_get(&device);
        rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
    }
};

struct Compiled_Kernels {
    rhi::Shader_Library library;
    rhi::Compute_Pipeline pipelines[7];
    rhi::Callable_Table table;
    renderer::Wavefront_Pipelines set() const {
        return {&pipelines[0], &pipelines[1], &pipelines[2], &pipelines[3],
                &pipelines[4], &pipelines[5], &pipelines[6]};
    }
};

// Compiles `text` and builds the pipelines with `material` linked into
// `shade`; false when any step fails.
inline bool compile_kernels(rhi::Device* device, const std::string& text, const std::string& material,
                            Compiled_Kernels* c) {
    if (rhi::create_shader_library(device, text, &c->library) != rhi::Shader_Error::None) return false;
    const char* names[7] = {"initialize_rays", "hit_rays", "shade", "prepare_shadow_indirect_args",
                            "hit_shadow_rays", "prepare_indirect_args", "resolve_accumulation"};
    for (int i = 0; i < 7; ++i) {
        std::span<const std::string> linked;
        if (i == 2) linked = std::span<const std::string>(&material, 1);
        if (rhi::create_compute_pipeline(device, c->library, names[i], linked, &c->pipelines[i]) !=
            rhi::Pipeline_Error::None)
            return false;
    }
    return rhi::create_callable_table(device, c->pipelines[2], std::span<const std::string>(&material, 1),
                                      &c->table) == rhi::Callable_Table_Error::None;
}

}  // namespace wf_test
