// The whole program, headless, on a fresh copy of resources/Simple.lmk that a
// thread of the benchmark rewrites as an exporter would, and that exporter's
// edit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "renderer/scene.h"

namespace bench_stream {

// The resident size of this process (VmRSS), in KiB.
inline long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Copies the sample package into a new folder named after `prefix`, stored
// in `*dir` before the run starts (the hooks may read it), and runs the
// program on it with `hooks` until they close the window; `frame_limit` caps
// the frames. Logs only errors unless LMK_STREAM_LOG is set. The folder is
// the caller's to remove once its own threads stopped writing to it.
inline int run_on_package_copy(const char* prefix, const char* frame_limit, test::Run_Hooks* hooks,
                               std::string* dir) {
    *dir = lmk_pack::make_temp_dir(prefix);
    std::filesystem::copy(std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", *dir,
                          std::filesystem::copy_options::recursive);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", frame_limit, 1);
    if (!getenv("LMK_STREAM_LOG")) setenv("LUMAREK_LOG_LEVEL", "ERROR", 1);
    char program[] = "lumarek";
    char* argv[] = {program, dir->data(), nullptr};
    return test::run(2, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy},
                     hooks);
}

// Sets the base colour of the package's first OpenPBR surface, as an
// exporter's edit of the backdrop would.
inline void set_backdrop_color(lmk_pack::Package_Desc* desc, float r, float g, float b) {
    lmk_pack::Graph_Desc& graph = desc->materials[0].graph;
    for (lmk_pack::Node_Entry& n : graph.nodes) {
        if (graph.strings[n.type] != "lumarek:open_pbr_surface") continue;
        for (lmk_pack::Socket_Entry& s : n.inputs)
            if (s.identifier == "base_color") s = lmk_pack::socket_floats("base_color", s.type, r, g, b);
        return;
    }
}

}  // namespace bench_stream
