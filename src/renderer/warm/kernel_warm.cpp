// Compiles the generic kernel family once at build time into the folder given
// (the read-only shader layer beside the program, which the program reads
// after the user's cache), so that a fresh install starts warm without the
// build writing anything outside its tree: a first start then compiles only
// its scene's materials, and the kernels specialised for the scene build off
// the main thread while the generic ones render. It also precompiles the part
// every material library begins with (by compiling the fallback material), so
// that a first start parses only its materials' own text. The cache key still
// names the processor, the compiler and the text, so a cache moved to another
// machine or a changed kernel text simply compiles again. Exits 0 either way (a folder
// that cannot be written only costs the first start its compile).

#include <cstdio>
#include <string>

#include "renderer/kernel_family.h"
#include "renderer/renderer.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <shader folder>\n", argv[0]);
        return 2;
    }
    rhi::Device device;
    if (!rhi::create_device(&device)) {
        std::fprintf(stderr, "kernel warm-up: no device\n");
        return 0;
    }
    if (rhi::Shader_Compiler* compiler = rhi::shader_compiler_get(&device))
        rhi::shader_compiler_set_cache_dirs(compiler, argv[1], {});
    rhi::Shader_Library lib;
    if (rhi::create_shader_library(&device, renderer::kernel_family_source(nullptr), &lib) != rhi::Shader_Error::None)
        std::fprintf(stderr, "kernel warm-up: the generic kernels did not compile\n");
    rhi::destroy_shader_library(&lib);
    rhi::Shader_Compile_Control control;
    control.shared_prefix = renderer::material_library_text();
    const std::string material =
        std::string(control.shared_prefix) + renderer::fallback_material_function("evaluate_material_0") + "\n";
    if (rhi::create_shader_library(&device, material, &lib, &control) != rhi::Shader_Error::None)
        std::fprintf(stderr, "kernel warm-up: the fallback material did not compile\n");
    rhi::destroy_shader_library(&lib);
    rhi::destroy_device(&device);
    return 0;
}
