#pragma once
// A private Xvfb server for the window benchmarks.

#include <cstdlib>
#include <string>

#include "../../tests/platform/xvfb_server.h"
#include "rhi/rhi.h"
#include "rhi/texture.h"

namespace bench_ui {

// Starts a private X server and points SDL at it for the benchmark's life.
struct X_Display {
    Xvfb_Server server;
    bool ok = false;
    X_Display() {
        const std::string xvfb = find_xvfb();
        if (xvfb.empty() || !server.start(xvfb, "1344x784x24")) return;
        setenv("DISPLAY", server.display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ok = true;
    }
};

// Makes the next interface pass draw every tile (and the next present copy the
// whole image), as before tiles were kept: making a texture forgets them.
inline void forget_kept_tiles(rhi::Device* device) {
    rhi::Texture_Desc d;
    d.width = d.height = 1;
    d.format = rhi::Texture_Format::RGBA8_Unorm;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    rhi::Texture_Heap heap;
    rhi::_Texture t;
    if (rhi::create_texture_heap(device, rhi::get_texture_allocation_info(device, d).size, false, &heap)) return;
    if (rhi::create_placed_texture(device, &heap, 0, &d, &t) == 0) rhi::destroy_texture(&t);
    rhi::destroy_texture_heap(&heap);
}

}  // namespace bench_ui
