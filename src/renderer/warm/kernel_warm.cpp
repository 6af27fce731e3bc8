// Compiles the generic kernel family once at build time, so that a fresh
// install finds it in the shader disk cache: a first start then compiles only
// its scene's materials, and the kernels specialised for the scene build off
// the main thread while the generic ones render. The cache key still names the
// processor, the compiler and the text, so a cache moved to another machine or
// a changed kernel text simply compiles again. Exits 0 either way (a cache
// that cannot be written only costs the first start its compile).

#include <cstdio>

#include "renderer/kernel_family.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"

int main() {
    rhi::Device device;
    if (!rhi::create_device(&device)) {
        std::fprintf(stderr, "kernel warm-up: no device\n");
        return 0;
    }
    rhi::Shader_Library lib;
    if (rhi::create_shader_library(&device, renderer::kernel_family_source(nullptr), &lib) != rhi::Shader_Error::None)
        std::fprintf(stderr, "kernel warm-up: the generic kernels did not compile\n");
    rhi::destroy_shader_library(&lib);
    rhi::destroy_device(&device);
    return 0;
}
