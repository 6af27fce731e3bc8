// Compiles the interface raster source once at build time so that the
// compiled object is already in the shader disk cache when the program first
// starts. Exits 0 either way (a cache that cannot be written only costs the
// first start its compile).

#include <cstdio>

#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "ui/render.h"

int main() {
    rhi::Device device;
    if (!rhi::create_device(&device)) {
        std::fprintf(stderr, "raster warm-up: no device\n");
        return 0;
    }
    rhi::Shader_Library lib;
    if (rhi::create_shader_library(&device, ui::ui_raster_source(), &lib) != rhi::Shader_Error::None)
        std::fprintf(stderr, "raster warm-up: the interface raster source did not compile\n");
    rhi::destroy_shader_library(&lib);
    rhi::destroy_device(&device);
    return 0;
}
