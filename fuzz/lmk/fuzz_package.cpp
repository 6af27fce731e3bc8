// Builds a package directory from the input and loads and converts it.
//
// Input: a sequence of files, each a one-byte file number, a little-endian u32
// length and that many bytes (a length past the end takes the rest). File
// numbers modulo 7 select scene.lmk, camera.lmk, lights.lmk, instances.lmk,
// materials.lmk, geometry/mesh_0.geom and geometry/mesh_1.geom. Files the input
// does not name are absent from the package.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/memory.h"
#include "ir_scene/cpu/lmk/importer.h"
#include "ir_scene/lmk_to_gpu.h"
#include "logging/logger.h"

static const char* const FILES[7] = {"scene.lmk",     "camera.lmk",           "lights.lmk",          "instances.lmk",
                                     "materials.lmk", "geometry/mesh_0.geom", "geometry/mesh_1.geom"};

static std::string g_dir;

// Leaves no package directory behind when the fuzzer exits.
static void _remove_package_dir() {
    for (const char* f : FILES) ::unlink((g_dir + "/" + f).c_str());
    ::rmdir((g_dir + "/geometry").c_str());
    ::rmdir(g_dir.c_str());
}

static std::string _package_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/lmk_fuzz_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) std::abort();
        std::string d = made;
        ::mkdir((d + "/geometry").c_str(), 0755);
        g_dir = d;
        std::atexit(_remove_package_dir);
        logging::Log_Config quiet;
        quiet.categories = 0;
        logging::set_config_for_tests(quiet);
        return d;
    }();
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = _package_dir();
    for (const char* f : FILES) ::unlink((dir + "/" + f).c_str());

    size_t at = 0;
    while (at + 5 <= size) {
        int file = data[at] % 7;
        uint32_t len = (uint32_t)data[at + 1] | ((uint32_t)data[at + 2] << 8) | ((uint32_t)data[at + 3] << 16) |
                       ((uint32_t)data[at + 4] << 24);
        at += 5;
        size_t n = std::min<size_t>(len, size - at);
        FILE* out = std::fopen((dir + "/" + FILES[file]).c_str(), "wb");
        if (out) {
            if (n) std::fwrite(data + at, 1, n, out);
            std::fclose(out);
        }
        at += n;
    }

    std::pmr::memory_resource* heap = std::pmr::get_default_resource();
    ir_scene::Lmk_Load_Result r = ir_scene::load_and_convert_lmk_file(dir, heap);
    gpu_scene::destroy_scene(&r.scene, heap);
    common::temp_free_all();
    return 0;
}
