// Compiles the interface raster source once at build time into the folder
// given (the read-only shader layer beside the program) so that the compiled
// object is there when the program first starts. Exits 0 either way (a folder
// that cannot be written only costs the first start its compile).

#include <cstdio>

#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "ui/render.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <shader folder>\n", argv[0]);
        return 2;
    }
    rhi::Device device;
    if (!rhi::create_device(&device)) {
        std::fprintf(stderr, "raster warm-up: no device\n");
        return 0;
    }
    if (rhi::Shader_Compiler* compiler = rhi::shader_compiler_get(&device))
        rhi::shader_compiler_set_cache_dirs(compiler, argv[1], {});
    rhi::Shader_Library lib;
    if (rhi::create_shader_library(&device, ui::ui_raster_source(), &lib) != rhi::Shader_Error::None)
        std::fprintf(stderr, "raster warm-up: the interface raster source did not compile\n");
    rhi::destroy_shader_library(&lib);
    rhi::destroy_device(&device);
    return 0;
}
