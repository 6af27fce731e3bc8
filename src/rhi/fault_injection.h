#pragma once
// A test seam for failure paths: make the n-th creation of one kind of device
// object fail as if the device had refused it.
//
//     rhi::fault_injection_arm(rhi::Fault_Kind::Placed_Texture, 3);  // the third placement fails
//     ... run the code under test ...
//     bool fired = rhi::fault_injection_fired();
//     rhi::fault_injection_disarm();
//
// Counting starts when the seam is armed; one kind is armed at a time. Nothing
// fails while the seam is disarmed, which is how every program but a test
// runs. Armed with a text, only the creations whose subject contains it count
// (a shader library's subject is its source), so a test can make one text of
// several compiled at once fail:
//
//     rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, "#define SOME_SWITCH 1");
//
// Armed to keep failing, the n-th creation and every one after it fail (a
// compiler that can never run):
//
//     rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, {}, true);

#include <cstdint>
#include <string_view>

namespace rhi {

enum class Fault_Kind : uint32_t {
    Texture_Heap = 0,    // create_texture_heap
    Placed_Texture = 1,  // create_placed_texture
    Gpu_Heap = 2,        // create_gpu_heap
    Cmd_Pool = 3,        // create_cmd_pool
    Residency_Set = 4,   // create_residency_set
    Cmd_Buffer = 5,      // cmd_buffer_begin
    Shader_Library = 6,  // create_shader_library (a cache-only look-up does not count)
    // A file written into the shader cache folder (an entry, a library being
    // loaded, the prelude) fails as on a full disk (ENOSPC); the subject is
    // the file's path.
    Shader_Cache_Write = 7,
    // A library loaded from the shader cache folder fails as on a folder
    // mounted noexec; the subject is the path it is loaded from.
    Shader_Cache_Load = 8,
    Device = 9,  // create_device (a device without memory or threads for its pool)
    // A task of a compute dispatch runs out of memory (raises std::bad_alloc)
    // as it begins: the work of a command buffer that cannot be done.
    Dispatch_Task = 10,
};

// Arms the seam: the n-th creation of `kind` from now on fails (n >= 1);
// with `subject_contains` not empty, the n-th of those whose subject contains
// it; with `keep_failing`, every one from the n-th on.
void fault_injection_arm(Fault_Kind kind, uint32_t n, std::string_view subject_contains = {},
                         bool keep_failing = false);
void fault_injection_disarm();
// Whether the armed failure has happened.
bool fault_injection_fired();

}  // namespace rhi
